/* The public header must compile as plain C (C11), records and all. */
#include "OrvexStitcher.h"

int orvex_header_is_c(void) {
    OrvexResultArray array = {0, NULL};
    return array.resultsCount + (int)sizeof(QOX_RuntimeSettings);
}
