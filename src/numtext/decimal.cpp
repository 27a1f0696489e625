#include "numtext/decimal.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace korvel::numtext {

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal number: optional sign, digits with optional fraction, optional exponent;
// also inf, infinity and nan in any case.
}  // namespace

bool read_decimal(std::string_view t, double& out) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (ieq(body, "nan")) {
    out = NAN;
    return true;
  }
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  // The text is checked; strtod (the program keeps the "C" numeric locale) gives the nearest
  // double, overflow as infinity and underflow towards zero, however the digits are written.
  const std::string number(body);
  const double v = std::strtod(number.c_str(), nullptr);
  out = negative ? -v : v;
  return true;
}

}  // namespace korvel::numtext
