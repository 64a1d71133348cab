// Fuzzes the CQL client's reading of what a node sends: the input is the byte stream of a connection,
// cut into frames by their headers; each frame's message body goes to the parser of its opcode, and
// a Rows result is then checked cell by cell and scanned as the keyspace plugin scans it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/checks.h"
#include "platform/cql/frame.h"
#include "platform/cql/scan.h"

namespace {

namespace cql = census::cql;
using census::fuzz::Fail;

bool IsText(uint16_t id) {
  return id == cql::kTypeText || id == cql::kTypeVarchar || id == cql::kTypeAscii;
}

// Every cell lies inside the body, and a scan into targets that fit gives exactly its bytes.
void CheckRows(const cql::Rows& rows) {
  const size_t columns = rows.metadata.columns.size();
  if (rows.cells.size() != rows.row_count * columns) Fail("a Rows result with a cell count that is not rows x columns");
  for (const cql::Cell& cell : rows.cells) {
    if (cell.length < -1) Fail("a cell length below -1");
    if (cell.length > 0 && static_cast<uint64_t>(cell.offset) + static_cast<uint64_t>(cell.length) > rows.data.size())
      Fail("a cell that lies outside the body");
  }
  if (columns == 0) return;  // rows of no columns can be many and hold nothing to look at

  std::vector<std::string> texts(columns);
  std::unique_ptr<bool[]> bools(new bool[columns]());
  std::vector<cql::ScanTarget> fitting, strings_only;
  bool all_fit = true, all_text = true;
  for (size_t c = 0; c < columns; ++c) {
    const uint16_t id = rows.metadata.columns[c].type.id;
    if (id == cql::kTypeBoolean) {
      fitting.push_back(&bools[c]);
    } else {
      fitting.push_back(&texts[c]);
      all_fit = all_fit && IsText(id);
    }
    all_text = all_text && IsText(id);
    strings_only.push_back(&texts[c]);
  }
  for (size_t row = 0; row < rows.row_count && row < 64; ++row) {
    const census::MaybeError err = cql::ScanRow(rows, row, fitting);
    if (err.has_value() == all_fit) Fail("ScanRow refused targets that fit, or took ones that do not");
    if (!err) {
      for (size_t c = 0; c < columns; ++c) {
        const cql::Cell& cell = rows.cells[row * columns + c];
        const std::string_view bytes =
            cell.length > 0 ? std::string_view(rows.data).substr(cell.offset, static_cast<size_t>(cell.length))
                            : std::string_view();
        if (rows.IsNull(row, c) != (cell.length < 0)) Fail("IsNull disagrees with the cell");
        if (rows.Value(row, c) != bytes) Fail("Value is not the cell's bytes");
        if (std::holds_alternative<bool*>(fitting[c])) {
          if (bools[c] != (!bytes.empty() && bytes[0] != 0)) Fail("a boolean scanned wrongly");
        } else if (texts[c] != bytes) {
          Fail("a text scanned wrongly");
        }
      }
    }
    // One target too many never fits.
    std::vector<cql::ScanTarget> more = strings_only;
    more.push_back(&texts[0]);
    if (!cql::ScanRow(rows, row, more)) Fail("ScanRow took more targets than columns");
    if (!all_text && !cql::ScanRow(rows, row, strings_only))
      Fail("ScanRow put a column that is not text into a string");
  }
}

void ReadMessage(uint8_t opcode, std::string body) {
  switch (static_cast<cql::Opcode>(opcode)) {
    case cql::Opcode::kError: (void)cql::ParseError(body); break;
    case cql::Opcode::kReady: (void)cql::ParseReady(body); break;
    case cql::Opcode::kAuthenticate: (void)cql::ParseAuthenticate(body); break;
    case cql::Opcode::kSupported: (void)cql::ParseSupported(body); break;
    case cql::Opcode::kResult: {
      cql::Parsed<cql::Result> result = cql::ParseResult(std::move(body));
      if (!result.err && result.value.kind == cql::ResultKind::kRows) CheckRows(result.value.rows);
      break;
    }
    default: (void)cql::OpcodeName(opcode); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= cql::kHeaderSize) {
    uint8_t raw[cql::kHeaderSize];
    std::memcpy(raw, data + pos, cql::kHeaderSize);
    pos += cql::kHeaderSize;
    const cql::FrameHeader header = cql::DecodeHeader(raw);
    if (cql::CheckResponseVersion(header)) return 0;  // the connection would end here
    if (header.length > cql::kMaxBodyLength) return 0;  // read and thrown away
    // A frame cut short by the end of the input is read with the bytes that are there.
    const size_t length = std::min<size_t>(header.length, size - pos);
    cql::Frame frame{header, std::string(reinterpret_cast<const char*>(data + pos), length)};
    pos += length;
    const uint8_t opcode = header.opcode;
    cql::Parsed<std::string> body = cql::MessageBody(std::move(frame));
    if (!body.err) ReadMessage(opcode, std::move(body.value));
  }
  return 0;
}
