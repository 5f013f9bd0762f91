#pragma once
// Small text helpers shared by every area.
#include <string>
#include <string_view>

namespace orvella {

// s without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimASCIISpace(std::string_view s);

// s without white space at either end, Unicode spaces included (U+00A0, U+2000..U+200A, U+3000,
// ...): for text typed by people, where a pasted non-breaking space is no part of the value.
std::string trimUnicodeSpace(std::string_view s);

// s with A-Z turned into a-z; every other byte kept.
std::string lowerASCII(std::string s);

// dir and name joined with exactly one "/" between them.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace orvella
