// The record's fields and checks as the reports give them: for a record HOB
// and a saved page of a run, and for a page saved from any machine
// (`fvshadow-sim record FILE`).
#pragma once

#include "Platform.h"

#include "module/record/RomImageRecord.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fvsim {

// The record with its flash addresses (FvBase, FileAddress) made real.
[[nodiscard]] HOB_ROM_IMAGE realRecord(const HOB_ROM_IMAGE &record, const LoadedPlatform &platform);

// Every field by its PI name, addresses as hex strings, and "hex": the 0x188
// bytes. The record is taken as it is: counts beyond the arrays list only
// what the arrays hold.
[[nodiscard]] nlohmann::json recordJson(const HOB_ROM_IMAGE &record);

// What the record's own invariants say of it: name, HOB header, flags, counts
// against the arrays, file entries inside their FVs, UsedSize within FvSize;
// with `at`, whether SaveAddress is the page's own address. Each failed check
// is one line; an empty list means every check holds.
[[nodiscard]] std::vector<std::string> recordProblems(const HOB_ROM_IMAGE &record,
                                                      std::optional<uint64_t> at);

// A saved page read from a file: at least 0x188 bytes. `at` is where the page
// lay, when known. {"record": ..., "checks": {"passed": [...], "failed": [...]}}
[[nodiscard]] nlohmann::json decodeRecordFile(const std::vector<uint8_t> &bytes,
                                              std::optional<uint64_t> at);
[[nodiscard]] std::string recordText(const nlohmann::json &decoded);

std::string hexBytes(const uint8_t *bytes, size_t length);

} // namespace fvsim
