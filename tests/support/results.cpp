/*
 * Writes benchmark figures as CSV lines through one output stream. Numeric and text figures both
 * end in Line, which quotes the text cells and leaves absent ones empty. Write errors are not
 * reported line by line: they stay in the stream's state until Close turns them into a message.
 */
#include "tests/support/results.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace testsupport {

namespace {

// A CSV field: quoted when it holds a separator, a quote or a line end (quotes doubled).
std::string Field(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  // For example, a"b becomes "a""b" with its outer quotes.
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + '"';
}

std::string Number(double v) {
  // Infinity and NaN become an empty cell. Otherwise 1234567.891234 is written as 1234567.891.
  if (!std::isfinite(v)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

ResultsFile::ResultsFile(const std::string& path, bool append) : path_(path) {
  std::error_code ec;
  // Must be worked out before the open, which creates a missing file or empties an old one.
  const bool fresh =
      !append || !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
  out_.open(path, append ? std::ios::app : std::ios::trunc);
  if (out_ && fresh) out_ << "scenario,path,round,figure,value,unit,time\n";
}

void ResultsFile::Line(const std::string& scenario, const std::string& path, std::optional<int> round,
                       const std::string& figure, const std::string& value, const std::string& unit,
                       std::optional<double> time) {
  out_ << Field(scenario) << ',' << Field(path) << ',' << (round ? std::to_string(*round) : "") << ','
       << Field(figure) << ',' << Field(value) << ',' << Field(unit) << ',' << (time ? Number(*time) : "")
       << '\n';
}

void ResultsFile::Add(const std::string& scenario, const std::string& path, std::optional<int> round,
                      const std::string& figure, double value, const std::string& unit,
                      std::optional<double> time) {
  Line(scenario, path, round, figure, Number(value), unit, time);
}

void ResultsFile::AddText(const std::string& scenario, const std::string& path, const std::string& figure,
                          const std::string& text) {
  Line(scenario, path, std::nullopt, figure, text, "text", std::nullopt);
}

std::string ResultsFile::Close() {
  out_.flush();
  // Read after the flush, so that buffered lines count. A stream keeps its error state, so an
  // earlier failed write or open is reported here too.
  const bool good = static_cast<bool>(out_);
  out_.close();
  return good ? "" : "cannot write " + path_;
}

}  // namespace testsupport
