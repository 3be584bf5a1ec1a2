// The PPI services (InstallPpi, ReInstallPpi, LocatePpi, NotifyPpi) and the
// PPI database behind them: installation, notify registration and the
// callbacks a new PPI runs.
#include "Internal.h"

#include "module/Guids.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace boot_internal {

EFI_STATUS EFIAPI SvcInstallPpi(const EFI_PEI_SERVICES **PeiServices,
                                const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  Boot::State &s = Live("InstallPpi", PeiServices);
  ENTER(s, InstallPpi);
  return s.installList(Addr(PpiList));
}

EFI_STATUS EFIAPI SvcReInstallPpi(const EFI_PEI_SERVICES **PeiServices,
                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  Boot::State &s = Live("ReInstallPpi", PeiServices);
  ENTER(s, ReInstallPpi);
  return s.reinstall(Addr(OldPpi), Addr(NewPpi));
}

// Instance counts from 0 over the records with a matching GUID, in database order. With records A,
// B, A, instance 1 of A is the third record and instance 2 is not found.
EFI_STATUS EFIAPI SvcLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  Boot::State &s = Live("LocatePpi", PeiServices);
  ENTER(s, LocatePpi);
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID want = s.readGuid(Addr(Guid), "LocatePpi Guid");
  UINTN seen = 0;
  for (const PpiRecord &p : s.ppis) {
    if (!sameGuid(p.guid, want)) {
      continue;
    }
    if (seen++ == Instance) {
      // Both outputs are optional, so a caller may ask only whether the instance exists.
      if (PpiDescriptor != nullptr) {
        std::memcpy(s.hostOut(Addr(PpiDescriptor), 4, "LocatePpi PpiDescriptor"), &p.descriptor, 4);
      }
      if (Ppi != nullptr) {
        std::memcpy(s.hostOut(Addr(Ppi), 4, "LocatePpi Ppi"), &p.ppi, 4);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SvcNotifyPpi(const EFI_PEI_SERVICES **PeiServices,
                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  Boot::State &s = Live("NotifyPpi", PeiServices);
  ENTER(s, NotifyPpi);
  return s.notifyList(Addr(NotifyList));
}

} // namespace boot_internal

using boot_internal::Addr;
using boot_internal::Ptr;

// Works in two passes: the whole list is checked and added first, then notifications run. A
// callback for the first PPI can therefore already locate the last one.
EFI_STATUS Boot::State::installList(uint32_t list) {
  if (list == 0) {
    return EFI_INVALID_PARAMETER;
  }
  size_t first = ppis.size();
  // The list carries no count; it ends at the descriptor with the terminate flag, which is itself
  // installed.
  for (uint32_t d = list;; d += sizeof(EFI_PEI_PPI_DESCRIPTOR)) {
    EFI_PEI_PPI_DESCRIPTOR desc;
    std::memcpy(&desc, host(d, sizeof desc, "InstallPpi descriptor"), sizeof desc);
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || desc.Guid == nullptr) {
      // Installation is all or nothing. If 5 PPIs exist and the third descriptor is bad, the size
      // returns from 7 to 5, and no callback has yet seen the dropped ones.
      ppis.resize(first);
      return EFI_INVALID_PARAMETER;
    }
    if (ppis.size() >= kMaxPpis) {
      ppis.resize(first);
      return EFI_OUT_OF_RESOURCES;
    }
    ppis.push_back({readGuid(Addr(desc.Guid), "InstallPpi Guid"), d, Addr(desc.Ppi)});
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // The end is fixed before callbacks run. A callback may install further PPIs, whose own
  // installList call notifies for them; following the growing size would notify for them twice.
  size_t end = ppis.size();
  for (size_t i = first; i < end; i++) {
    installed(i);
  }
  return EFI_SUCCESS;
}

// Replaces the record whose descriptor address matches, whatever its GUID, and keeps its position,
// so database order is preserved. Only one new descriptor is read, and it is validated before the
// old one is searched for.
EFI_STATUS Boot::State::reinstall(uint32_t oldDescriptor, uint32_t newDescriptor) {
  if (oldDescriptor == 0 || newDescriptor == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PEI_PPI_DESCRIPTOR desc;
  std::memcpy(&desc, host(newDescriptor, sizeof desc, "ReInstallPpi NewPpi"), sizeof desc);
  if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || desc.Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < ppis.size(); i++) {
    if (ppis[i].descriptor == oldDescriptor) {
      ppis[i] = {readGuid(Addr(desc.Guid), "ReInstallPpi Guid"), newDescriptor, Addr(desc.Ppi)};
      // Runs after the record is replaced, so callbacks that locate the PPI get the new interface.
      installed(i);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Registers the whole list before running any callback, with the same rollback as installList. The
// records stay registered, so installed can call them for later PPIs.
EFI_STATUS Boot::State::notifyList(uint32_t list) {
  if (list == 0) {
    return EFI_INVALID_PARAMETER;
  }
  size_t first = notifies.size();
  for (uint32_t d = list;; d += sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)) {
    EFI_PEI_NOTIFY_DESCRIPTOR desc;
    std::memcpy(&desc, host(d, sizeof desc, "NotifyPpi descriptor"), sizeof desc);
    // Either notify type is accepted, but records without the callback flag are only stored:
    // neither this method nor installed runs them.
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || desc.Guid == nullptr ||
        desc.Notify == nullptr) {
      notifies.resize(first);
      return EFI_INVALID_PARAMETER;
    }
    if (notifies.size() >= kMaxNotifies) {
      notifies.resize(first);
      return EFI_OUT_OF_RESOURCES;
    }
    notifies.push_back({readGuid(Addr(desc.Guid), "NotifyPpi Guid"), d, desc.Flags,
                        Addr(reinterpret_cast<const void *>(desc.Notify))});
    if ((desc.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // Callbacks for PPIs already installed run at once, in registration order.
  size_t end = notifies.size();
  for (size_t i = first; i < end; i++) {
    // Copied because a callback may register more notifications, and growing the vector would
    // invalidate a reference into it. The PPI record below is copied for the same reason.
    NotifyRecord n = notifies[i];
    if ((n.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) {
      continue;
    }
    // A PPI installed by one of this entry's own callbacks already reaches the entry through
    // installed. Reading the live size in the loop would call it a second time for that PPI.
    size_t installedCount = ppis.size();
    for (size_t p = 0; p < installedCount; p++) {
      if (sameGuid(ppis[p].guid, n.guid)) {
        PpiRecord ppi = ppis[p];
        runNotify(n, ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

// Announces one PPI, first to the core and then to the registered callbacks, so a new firmware
// volume has been handed to addCoreFv before any callback runs. The record is copied because
// callbacks can grow ppis.
void Boot::State::installed(size_t index) {
  PpiRecord ppi = ppis[index];
  // The core's own notification: an FV-info PPI makes a new FV known.
  if (sameGuid(ppi.guid, gEfiPeiFirmwareVolumeInfoPpiGuid) && ppi.ppi != 0) {
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI info;
    std::memcpy(&info, host(ppi.ppi, sizeof info, "FV-info PPI"), sizeof info);
    // Volumes of other formats are not added to the core, but callbacks for the PPI still run.
    if (sameGuid(info.FvFormat, gEfiFirmwareFileSystem2Guid) ||
        sameGuid(info.FvFormat, gEfiFirmwareFileSystem3Guid)) {
      addCoreFv(Addr(info.FvInfo));
    }
  }
  // Callback notifications for this PPI, in registration order (or reversed).
  std::vector<NotifyRecord> matching;
  // Matches are copied out before any runs, since a callback may extend notifies during the loop.
  // Notifications added that way meet this PPI in notifyList's own pass over the database.
  for (const NotifyRecord &n : notifies) {
    if ((n.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 && sameGuid(n.guid, ppi.guid)) {
      matching.push_back(n);
    }
  }
  // The reverse option applies only here; notifyList keeps registration order for PPIs that
  // already exist.
  if (options.notifyOrder == NotifyOrder::Reverse) {
    std::reverse(matching.begin(), matching.end());
  }
  for (const NotifyRecord &n : matching) {
    runNotify(n, ppi);
  }
}

// The run is logged as faulted before the call and cleared only when the callback returns, so one
// that ends in an exception stays marked. The callback's status is recorded but not passed on, so
// an error does not stop later callbacks.
void Boot::State::runNotify(const NotifyRecord &notify, const PpiRecord &ppi) {
  size_t slot = runs.size();
  runs.push_back({notify.descriptor, notify.callback, ppi.guid, EFI_SUCCESS, true});
  EFI_STATUS status = cpu.callNotify(notify.callback, P, notify.descriptor, ppi.ppi);
  // Reached by index because nested notifications append to runs and may move its storage: an
  // outer run in slot 3 can have a nested one in slot 4.
  runs[slot].status = status;
  runs[slot].faulted = false;
}

// Builds a one-entry list in simulated memory and installs it as a module would. The GUID is
// placed first because the descriptor holds its address. The returned descriptor address is what
// reinstall needs to find this record.
uint32_t Boot::installPpi(const EFI_GUID &guid, uint32_t ppiAddress) {
  State &s = *s_;
  s.makeLive();
  uint32_t name = s.takeTemp(sizeof(EFI_GUID), 8);
  s.mem.write(name, guid);
  uint32_t descriptor = s.takeTemp(sizeof(EFI_PEI_PPI_DESCRIPTOR), 8);
  EFI_PEI_PPI_DESCRIPTOR d{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                           Ptr<const EFI_GUID>(name), Ptr<VOID>(ppiAddress)};
  s.mem.write(descriptor, d);
  if (EFI_ERROR(s.installList(descriptor))) {
    throw std::runtime_error("sim: PPI database full installing " + formatGuid(guid));
  }
  return descriptor;
}

EFI_STATUS Boot::installPpiList(uint32_t descriptorList) {
  s_->makeLive();
  return s_->installList(descriptorList);
}

std::vector<PpiRecord> Boot::ppis() const { return s_->ppis; }
// Returns interface addresses in database order, so element 1 is what LocatePpi gives for instance
// 1. An unknown GUID gives an empty list.
std::vector<uint32_t> Boot::locateAll(const EFI_GUID &guid) const {
  std::vector<uint32_t> out;
  for (const PpiRecord &p : s_->ppis) {
    if (sameGuid(p.guid, guid)) {
      out.push_back(p.ppi);
    }
  }
  return out;
}
const std::vector<NotifyRun> &Boot::notifyRuns() const { return s_->runs; }

} // namespace sim
