/*
 * Runs the store check from the command line. It reads the settings and hands the picture root and
 * store modes to CheckStore, with a report that prints each problem as it is found, then prints a
 * summary and derives the exit status from it.
 */
#include "host/CheckStoreCommand.h"

#include <cstdio>
#include <exception>

#include "data/DataModule_PG.h"
#include "data/StoreCheck.h"

namespace host {

namespace {

// File names come from clients: a control character would break the line.
std::string Printable(const std::string& text) {
  // Bytes below 0x20 and DEL become '?', so a name holding a newline stays on one line; bytes of
  // 0x80 and above, as in UTF-8 text, pass unchanged.
  std::string printable = text;
  for (char& c : printable)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return printable;
}

class PrintedReport : public data::StoreCheckReport {
 public:
  explicit PrintedReport(bool repair) : repair_(repair) {}

  void Problem(data::StoreProblem problem, const std::string& path, const std::string& detail,
               bool repaired) override {
    std::string line = std::string(data::StoreProblemName(problem)) + " " + Printable(path);
    if (!detail.empty()) line += " (" + Printable(detail) + ")";
    // The repaired mark is added only when repairing, since a plain check never repairs.
    if (repair_) line += repaired ? ": repaired" : ": not repaired";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  void Progress(const data::StoreCheckSummary& sofar) override {
    std::fprintf(stderr, "%llu photographs checked, %llu problems so far\n",
                 static_cast<unsigned long long>(sofar.photographs),
                 static_cast<unsigned long long>(sofar.Problems()));
  }

 private:
  const bool repair_;
};

std::string SummaryLine(const data::StoreCheckSummary& summary, const std::string& root, bool repair) {
  std::string line =
      std::to_string(summary.photographs) + " photographs checked in " + Printable(root) + ": ";
  if (summary.Problems() == 0) return line + "no problem";
  line += std::to_string(summary.Problems()) + " problems (";
  bool first = true;
  // Each kind found is named with its count, in enum order; kinds with none are left out.
  for (std::size_t kind = 0; kind < data::kStoreProblemKinds; ++kind) {
    if (summary.found[kind] == 0) continue;
    line += (first ? "" : ", ") + std::string(data::StoreProblemName(data::StoreProblem(kind))) + " " +
            std::to_string(summary.found[kind]);
    first = false;
  }
  line += ")";
  if (repair) line += ", " + std::to_string(summary.repaired) + " repaired";
  return line;
}

}  // namespace

int RunCheckStoreCommand(const std::string& iniPath, bool repair) {
  try {
    const data::Settings settings = data::ReadSettings(iniPath);
    const std::string& root = settings.OutputPath;
    PrintedReport report(repair);
    const data::StoreCheckSummary summary =
        data::CheckStore(root, data::StoreModesOf(settings), repair, report);
    std::printf("%s\n", SummaryLine(summary, root.empty() ? "/" : root, repair).c_str());
    // After a repair, AllWell needs every problem repaired; a plain check repairs nothing, so it
    // passes only when nothing was found.
    return summary.AllWell() ? 0 : 1;
  } catch (const std::exception& failure) {
    // Settings or a root that cannot be read end here with status 1, like problems found.
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}

}  // namespace host
