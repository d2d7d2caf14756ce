/*
 * Makes, recognises, reads and writes the one-element kernel array that carries a RunRecord
 * between runs. A new map is stamped with the magic at once, and an inherited descriptor is
 * accepted only when both its shape and that stamp match.
 */
#include "capture/run_ledger.hpp"

#include <bpf/bpf.h>

#include <cerrno>

#include "capture/libbpf_log.hpp"

namespace orvane::capture {
namespace {

constexpr const char* kMapName = "orvane_ledger";

}  // namespace

Result<RunLedger> RunLedger::create() {
  const int fd = bpf_map_create(BPF_MAP_TYPE_ARRAY, kMapName, sizeof(std::uint32_t),
                                sizeof(RunRecord), 1, nullptr);
  if (fd < 0)
    return Error::with_cause("cannot make the ledger of the runs", libbpf_error_text(-fd));
  RunLedger ledger{UniqueFd(fd)};
  // A new array map reads as zeros, so without this stamp a later adopt() would turn the ledger
  // down.
  if (Status s = ledger.write(RunRecord{.magic = kMagic}); !s) return std::move(s).error();
  return ledger;
}

std::optional<RunLedger> RunLedger::adopt(UniqueFd fd) {
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  // The value size must match before read() is called: the kernel copies a whole value into the
  // RunRecord there, and a larger one would overrun it.
  if (bpf_obj_get_info_by_fd(fd.get(), &info, &length) != 0 || info.type != BPF_MAP_TYPE_ARRAY ||
      info.key_size != sizeof(std::uint32_t) || info.value_size != sizeof(RunRecord) ||
      info.max_entries != 1) {
    return std::nullopt;
  }
  RunLedger ledger{std::move(fd)};
  const auto record = ledger.read();
  if (!record || record->magic != kMagic) return std::nullopt;
  return ledger;
}

std::optional<RunRecord> RunLedger::read() const {
  const std::uint32_t zero = 0;
  RunRecord record;
  if (bpf_map_lookup_elem(fd_.get(), &zero, &record) != 0) return std::nullopt;
  return record;
}

Status RunLedger::write(const RunRecord& record) const {
  const std::uint32_t zero = 0;
  if (bpf_map_update_elem(fd_.get(), &zero, &record, BPF_ANY) != 0) {
    return Error::with_cause("cannot write the ledger of the runs", system_error_text(errno));
  }
  return {};
}

}  // namespace orvane::capture
