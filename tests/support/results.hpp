// tests/support/results.hpp: the results file of the benchmarks and of the cluster tests' flows, in long
// format: CSV, one figure a line (scenario, path, round, figure, value, unit, time), which
// scripts/bench-report turns into tables, goal checks and plots. Empty cells mean "none" (no round,
// no time). Numbers keep ten significant digits; a text value (a note, a context) has the unit "text".
// Thread-safety: one thread writes a ResultsFile.
#pragma once

#include <fstream>
#include <optional>
#include <string>

namespace testsupport {

class ResultsFile {
 public:
  // Opens `path`, truncating it, or appending to it when `append` (the header then only when the file
  // is new or empty). ok() tells whether it could be opened.
  explicit ResultsFile(const std::string& path, bool append = false);
  bool ok() const { return static_cast<bool>(out_); }
  const std::string& path() const { return path_; }

  // One figure. `round` counts from 1; `time` is seconds (relative to what the figure says).
  void Add(const std::string& scenario, const std::string& path, std::optional<int> round,
           const std::string& figure, double value, const std::string& unit,
           std::optional<double> time = std::nullopt);
  void AddText(const std::string& scenario, const std::string& path, const std::string& figure,
               const std::string& text);

  // Flushes; an empty string when every line was written, else why not.
  std::string Close();

 private:
  void Line(const std::string& scenario, const std::string& path, std::optional<int> round,
            const std::string& figure, const std::string& value, const std::string& unit,
            std::optional<double> time);

  std::string path_;
  std::ofstream out_;
};

}  // namespace testsupport
