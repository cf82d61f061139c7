#pragma once
// Small services of the framework that many subsystems call: time texts, CRC-32, the additive
// random generator of the print path, a text-file line reader, path joining and text conversion.
// Failures are results (an empty text, count 0), except the UTF conversions, which throw.

#include <string>

// Joins two path parts with a backslash: a when b is empty, b when a is empty, and no backslash
// added when a already ends with '\' or '/' or b begins with one.
std::string JoinPath(const std::string& a, const std::string& b);
std::wstring JoinPath(const std::wstring& a, const std::wstring& b);
