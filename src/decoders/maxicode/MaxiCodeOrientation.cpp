/*
 * Holds constant tables in which group g of the points starts at index 4 * g and repeats anchor g
 * there, so an anchor has to be changed in both.
 */
#include "decoders/maxicode/MaxiCodeOrientation.h"

namespace qvcode {
namespace maxicode {

const MaxiCodePoint MaxiCodeOrientationAnchors[kMaxiCodeOrientationGroups] = {
    {11, 10}, {17, 10}, {20, 16}, {17, 22}, {11, 22}, {8, 16}};

const MaxiCodePoint MaxiCodeOrientationPoints[4 * kMaxiCodeOrientationGroups] = {
    {11, 10}, {10, 9}, {11, 9}, {11, 11},   //
    {17, 10}, {17, 9}, {18, 10}, {16, 9},   //
    {20, 16}, {21, 16}, {20, 17}, {19, 16}, //
    {17, 22}, {17, 23}, {16, 23}, {16, 21}, //
    {11, 22}, {10, 23}, {10, 22}, {11, 21}, //
    {8, 16}, {7, 16}, {7, 15}, {9, 16},     //
};

}  // namespace maxicode
}  // namespace qvcode
