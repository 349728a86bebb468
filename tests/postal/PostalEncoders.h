#pragma once
// Test encoders for Reed-Solomon words and the four-state postal symbols,
// written from the public rules (Australia Post Customer Barcoding Technical
// Specifications, USPS-B-3200, RM4SCC). The Reed-Solomon encoder does its own
// field arithmetic (carry-less multiplication modulo the primitive
// polynomial), so it shares no table with the decoder it checks.

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/postal/FourStateDecoders.h"

namespace postaltest {

using quenvale::qcx::FourStateBar;

// Product of field elements by shift and XOR modulo primitive (with x^m).
int32_t FieldMultiply(int32_t a, int32_t b, int32_t primitive, int32_t size);
int32_t FieldPower(int32_t a, int32_t e, int32_t primitive, int32_t size);
// prod (x - alpha^(firstRoot + i)), i = 0 .. degree - 1, highest degree first.
std::vector<int32_t> RsGenerator(int32_t primitive, int32_t size, int32_t firstRoot, int degree);
// data followed by parityCount check symbols (the remainder of data x^parity by the generator).
std::vector<int32_t> RsEncode(const std::vector<int32_t>& data, int32_t primitive, int32_t size,
                              int32_t firstRoot, int parityCount);

// Bars from a state string: 'F' full, 'A' ascender, 'D' descender, 'T' tracker,
// flags set to match.
std::vector<FourStateBar> BarsFromLetters(const std::string& letters);
std::string LettersFromBars(const std::vector<FourStateBar>& bars);
FourStateBar BarOfState(int state);

// Australia Post: format control code (2 digits), delivery point identifier
// (8 digits) and customer information, encoded with table 'N' (digits) or 'C'
// (characters) or none; 37, 52 or 67 bars chosen by bars. Empty on bad input.
std::vector<FourStateBar> EncodeAusPost(const std::string& fcc, const std::string& dpid,
                                        const std::string& customer, char table, int bars);

// Australia Post from the states of the bars between start bars and parity
// (a whole number of triples); the parity symbols and start and stop bars are added.
std::vector<FourStateBar> EncodeAusPostStates(const std::vector<int>& info);

// Intelligent Mail: 20-digit tracking code, routing code of 0, 5, 9 or 11
// digits. fcsXor corrupts the frame check sequence the characters carry.
struct IntelligentMailSymbol {
  int32_t codewords[10];   // A..J as transmitted (J doubled, A with 659 when the check's bit 10 is set)
  uint32_t fcs;            // the frame check sequence the characters carry
  int32_t characters[10];  // 13-bit characters A..J
};
bool EncodeIntelligentMailSymbol(const std::string& tracking, const std::string& routing,
                                 IntelligentMailSymbol& out, uint32_t fcsXor = 0);
std::vector<FourStateBar> IntelligentMailBars(const int32_t characters[10]);
std::vector<FourStateBar> EncodeIntelligentMail(const std::string& tracking,
                                                const std::string& routing, uint32_t fcsXor = 0);

// RM4SCC: characters from "0-9A-Z"; the check character is added (checkShift
// moves it along the alphabet to make a wrong one).
std::vector<FourStateBar> EncodeRM4SCC(const std::string& text, int checkShift = 0);

// A half-turn of the symbol: reversed order, ascenders and descenders exchanged.
std::vector<FourStateBar> HalfTurn(const std::vector<FourStateBar>& bars);

}  // namespace postaltest
