#pragma once
// The data of a GS1 DataBar Expanded symbol: a bit string (twelve bits per
// data character, bit 0 the linkage flag) holding an encodation method, a
// compressed field (item number, weight, price, date) and a general-purpose
// field of numeric, alphanumeric and ISO 646 characters. The result text is
// the element strings one after the other, without parentheses or
// separators.
//
// Every read checks the bits left first: a field that ends inside a
// character stops there.

#include <cstdint>
#include <string>

namespace qvcode {

// Text of a whole bit string ('0' and '1' characters); false when the
// method is unknown, the bits end before the compressed field does or the
// compressed field holds no valid element string.
bool DecodeExpandedMethod(std::string& text, const std::string& bits);
// Appends the element strings of the compressed field of `method` (1, 100,
// 101, 1100, 1101, 111000..111111); false for values no element string has.
bool DecodeWeightAIs(std::string& text, const std::string& field, int method);
// Appends the general-purpose field from `start`, beginning in the numeric
// state; returns the position where decoding stopped.
int32_t DecodeGeneralField(std::string& text, const std::string& bits, int32_t start);
// The bits as a binary number, most significant first, in decimal.
std::string BitStringToDecimal(const std::string& bits);

}  // namespace qvcode
