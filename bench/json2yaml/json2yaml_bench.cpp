// JSON2YAML of a process export (a JSON list of records holding base64
// data, multi-line texts, escapes, numbers and nested lists) written to a
// file, beside a plain copy of the same file through the same kind of
// streams, in the same run. Prints MB/s of both and their ratio, and the
// peak resident memory of a 10 MB and of a 100 MB conversion: the second
// must not be larger, since the converter streams.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/common/bench_common.h"
#include "utils/json2yaml.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;

// One exported record; about 2.4 KB.
void AppendRecord(std::string& out, size_t i) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  for (size_t k = 0; k < 1600; ++k) data.push_back(kB64[(i * 31 + k * 7) % 64]);
  char id[40];
  std::snprintf(id, sizeof id, "%08zx-4f1e-4a6b-9c3d-%012zx", i, i * 7919);
  out += "{\"id\":\"";
  out += id;
  out += "\",\"envelope\":{\"id\":\"";
  out += id;
  out += "\",\"fragmentIndex\":";
  out += std::to_string(i % 5);
  out += ",\"last\":";
  out += i % 5 == 4 ? "true" : "false";
  out += ",\"createdAt\":\"2026-12-16T08:00:00.123456Z\",\"items\":[{\"name\":\"body\",\"contentType\":"
         "\"application/json\",\"data\":\"";
  out += data;
  out += "\"},{\"name\":\"note\",\"text\":\"first line\\nsecond \\\"quoted\\\" line\\n\\tindented\\\\path\\n\","
         "\"size\":";
  out += std::to_string(i * 13 % 100000);
  out += ".5}]},\"jobs\":[{\"actor\":\"a.b\",\"status\":\"DONE\",\"retries\":[1,2,[]],\"labels\":{}},"
         "{\"actor\":\"caf\\u00e9\",\"status\":null,\"error\":\"\"}],\"log\":[\"started\",\"line with \\u2028"
         " separator\",{\"level\":\"info\",\"message\":\"processed in 12ms\"}]}";
}

// A JSON list of records, written in pieces, of at least `bytes`.
size_t WriteExport(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk = "[";
  size_t total = 0;
  for (size_t i = 0; total + chunk.size() < bytes; ++i) {
    if (i > 0) chunk += ",\n";
    AppendRecord(chunk, i);
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      total += chunk.size();
      chunk.clear();
    }
  }
  chunk += "]\n";
  out << chunk;
  total += chunk.size();
  return total;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Copy(const std::string& from, const std::string& to) {
  auto start = Clock::now();
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  return Seconds(start);
}

double Convert(const std::string& from, const std::string& to, size_t* written) {
  auto start = Clock::now();
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (utils::Error err = utils::JSON2YAML(out, in)) {
    std::fprintf(stderr, "JSON2YAML failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  out.close();
  double s = Seconds(start);
  std::ifstream check(to, std::ios::binary | std::ios::ate);
  *written = static_cast<size_t>(check.tellg());
  return s;
}

// The peak resident memory of one conversion, in KiB.
long PeakOfConversion(const std::string& from, const std::string& to) {
  bool reset = bench::ResetHighWater();
  size_t written = 0;
  Convert(from, to, &written);
  return reset ? bench::HighWaterKiB() : -1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-json2yaml.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string small = dir + "/export10.json", big = dir + "/export100.json", out = dir + "/out";
  const size_t smallBytes = WriteExport(small, 10u << 20);
  const size_t bigBytes = WriteExport(big, 100u << 20);

  double copyBest = 1e9, convBest = 1e9;
  size_t yamlBytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    copyBest = std::min(copyBest, Copy(big, out));
    convBest = std::min(convBest, Convert(big, out, &yamlBytes));
  }
  const double mb = static_cast<double>(bigBytes) / 1e6;
  std::printf("export of %.1f MB (%.1f MB of YAML), best of %d\n", mb, static_cast<double>(yamlBytes) / 1e6, kRounds);
  std::printf("  plain copy:  %8.1f MB/s\n", mb / copyBest);
  std::printf("  JSON2YAML:   %8.1f MB/s (%.2f of the copy's rate)\n", mb / convBest, copyBest / convBest);

  // The small conversion first, so the big one cannot hide behind its peak.
  long peakSmall = PeakOfConversion(small, out);
  long peakBig = PeakOfConversion(big, out);
  std::printf("peak resident memory: %ld KiB converting %.1f MB, %ld KiB converting %.1f MB (%+ld KiB)\n",
              peakSmall, static_cast<double>(smallBytes) / 1e6, peakBig, mb, peakBig - peakSmall);
  bool grew = peakSmall > 0 && peakBig > peakSmall + 1024;
  std::printf("memory %s with the size of the export\n", grew ? "GROWS" : "does not grow");
  std::system(("rm -rf " + dir).c_str());
  return grew ? 1 : 0;
}
