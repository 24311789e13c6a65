// Text of floating-point numbers: the shortest digits that read back at the value's own
// precision, in plain notation for 0 and magnitudes in [1e-6, 1e21), in exponent notation
// (1e-7, 2.5e-10, 1e+21) otherwise.
#pragma once

#include <string>

namespace hostagent::json {

// Appends the text of a finite `v`; NaN and infinities are the caller's business.
void AppendFloat64(std::string& out, double v);
// Same for a 32-bit value: the digits read back as the same float, not as its widening, and
// the notation bounds are compared as floats.
void AppendFloat32(std::string& out, float v);

}  // namespace hostagent::json
