// The reader template a run starts from when its settings give none. In a
// header of its own so that a benchmark can give a reader of its own the
// settings the engine gives its reader.
#pragma once

namespace quenvale {

inline constexpr char kBaseReaderTemplateText[] =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", "
    "\"LocalizationModes\":[\"LM_LINES\",\"LM_CONNECTED_BLOCKS\"],"
    "\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"],"
    "\"IntermediateResultTypes\":[\"IRT_CONTOUR\",\"IRT_LINE_SEGMENT\",\"IRT_ORIGINAL_IMAGE\","
    "\"IRT_TYPED_BARCODE_ZONE\",\"IRT_PREDETECTED_REGION\"], \"BarcodeFormatIds\":[\"BF_ALL\"], "
    "\"ScaleDownThreshold\":8000, \"ExpectedBarcodesCount\":20000}}";

}  // namespace quenvale
