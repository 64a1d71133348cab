// Node tool outputs of any number of node lines, for the pattern benchmarks and the pattern fuzzer's
// seeds: a realistic "status" table with the other subcommands' lines at its end, and a text of
// near misses for every one of the system's patterns.
#pragma once

#include <cstddef>
#include <string>

namespace census::bench {

// The seven patterns the node status plugin searches with.
inline constexpr const char* kNamePattern = "(?m)[\\s]+Name:[\\s]+(.*)$";
inline constexpr const char* kCompactionPattern = "Current compaction throughput: ([0-9]+) MB/s";
inline constexpr const char* kUpPattern = "(?m)^U[A-Z]\\s";
inline constexpr const char* kDownPattern = "(?m)^D[A-Z]\\s";
inline constexpr const char* kHeapPattern =
    "(?m)Heap Memory \\(MB\\)[\\s]+:[\\s]+[0-9\\.-]+ \\/ ([0-9\\.-]+)";
inline constexpr const char* kDataCenterPattern = "(?m)Data Center[\\s]+:[\\s]+(.*)$";
inline constexpr const char* kRackPattern = "(?m)Rack[\\s]+:[\\s]+(.*)$";

// A "status" table of `lines` node lines (most up, every seventh down, a few leaving or joining,
// now and then a CR LF line end or a byte that is not UTF-8), followed by the lines that the other
// four patterns find, so that a first match is only found at the end.
inline std::string StatusText(size_t lines) {
  std::string text =
      "Datacenter: dc1\n===============\nStatus=Up/Down\n|/ State=Normal/Leaving/Joining/Moving\n"
      "--  Address        Load       Tokens  Owns (effective)  Host ID                               "
      "Rack\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < lines; ++i) {
    const char* state = i % 7 == 3 ? "DN" : i % 31 == 5 ? "UL" : i % 37 == 9 ? "UJ" : "UN";
    std::string host_id(32, '0');
    for (size_t k = 0, v = i * 2654435761u + 12345; k < 32; ++k, v = v * 6364136223846793005u + 1)
      host_id[k] = kHex[(v >> 59) & 15];
    text += state;
    text += "  10.";
    text += std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255);
    text += "   " + std::to_string(100 + i % 900) + ".5 KB   256     " +
            std::to_string(i % 100) + ".3%             " + host_id.substr(0, 8) + "-" +
            host_id.substr(8, 4) + "-" + host_id.substr(12, 4) + "-" + host_id.substr(16, 4) +
            "-" + host_id.substr(20, 12) + "  rack" + std::to_string(i % 3 + 1);
    if (i % 97 == 11) text += "\xff";
    text += i % 89 == 7 ? "\r\n" : "\n";
  }
  text +=
      "Cluster Information:\n\tName: Test Cluster\n\tSnitch: "
      "org.apache.cassandra.locator.SimpleSnitch\n"
      "Current compaction throughput: 16 MB/s\n"
      "Heap Memory (MB)       : 112.33 / 8029.00\n"
      "Data Center            : dc1\n"
      "Rack                   : rack1\n";
  return text;
}

// `lines` lines that each come close to one of the patterns without matching it, with a real node
// line every tenth line so that the all-matches patterns have something to find.
inline std::string NearMissText(size_t lines) {
  static const char* const kMisses[] = {
      " Name:x",
      "\t\t    name: lower case",
      "Current compaction throughput: 99 MB/x",
      "Current compaction throughput:  MB/s",
      "UNx 10.0.0.1",
      "uN  10.0.0.1",
      "Heap Memory (MB)       : 112.33 / ",
      "Heap Memory (MB) 112.33 / 8029.00",
      "Data Center:dc1",
      "Rack\v: rack1",
      "                                        ",
      "\xff\xfe Name\xc2\xa0: \xe2\x80\xa8",
  };
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    if (i % 10 == 9) {
      text += i % 20 == 9 ? "UN  10.0.0.1  1 KB  256  ?  id  rack1\n" : "DN  10.0.0.2  ?\n";
    } else {
      text += kMisses[i % (sizeof kMisses / sizeof kMisses[0])];
      text += "\n";
    }
  }
  return text;
}

}  // namespace census::bench
