// The FFS services: FfsFindNextVolume, FfsFindNextFile, FfsFindFileByName,
// and those the simulated core does not offer (section search, file and
// volume information, RegisterForShadow). The file walk is in Ffs.cpp.
#include "Internal.h"

#include <cstring>
#include <vector>

namespace sim {

namespace boot_internal {

EFI_STATUS EFIAPI SvcFfsFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE *VolumeHandle) {
  Boot::State &s = Live("FfsFindNextVolume", PeiServices);
  ENTER(s, FfsFindNextVolume);
  if (VolumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= s.coreFvCount()) {
    return EFI_NOT_FOUND;
  }
  uint32_t header = s.mem.read32(s.coreEntry(Instance) + s.layout->fvHeader);
  std::memcpy(s.hostOut(Addr(VolumeHandle), 4, "FfsFindNextVolume VolumeHandle"), &header, 4);
  return EFI_SUCCESS;
}

// FileHandle is both input and output: the value found there is the file to continue after, and 0
// asks for the first file of the volume.
EFI_STATUS EFIAPI SvcFfsFindNextFile(const EFI_PEI_SERVICES **PeiServices,
                                     EFI_FV_FILETYPE SearchType, const EFI_PEI_FV_HANDLE FvHandle,
                                     EFI_PEI_FILE_HANDLE *FileHandle) {
  Boot::State &s = Live("FfsFindNextFile", PeiServices);
  ENTER(s, FfsFindNextFile);
  if (FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *slot = s.hostOut(Addr(FileHandle), 4, "FfsFindNextFile FileHandle");
  uint32_t after;
  std::memcpy(&after, slot, 4);
  std::optional<FvView> fv = OpenFv(s.mem, Addr(FvHandle));
  if (!fv) {
    return EFI_NOT_FOUND;
  }
  // NextFile returns 0 at the end of the volume and also for a handle it cannot continue from, so
  // both give EFI_NOT_FOUND. The slot then keeps its old value.
  uint32_t file = NextFile(s.mem, *fv, after, SearchType, s.options.verifyHeaderChecksums);
  if (file == 0) {
    return EFI_NOT_FOUND;
  }
  std::memcpy(slot, &file, 4);
  return EFI_SUCCESS;
}

// Stands in for FfsFindSectionData: the call goes through Live and ENTER like the others, then
// fails without writing the output pointer.
EFI_STATUS EFIAPI SvcUnsupported3(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE,
                                  EFI_PEI_FILE_HANDLE, VOID **) {
  Boot::State &s = Live("FfsFindSectionData", PeiServices);
  ENTER(s, FfsFindSectionData);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFfsFindFileByName(const EFI_GUID *FileName,
                                       const EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle) {
  Boot::State &s = Live("FfsFindFileByName");
  ENTER(s, FfsFindFileByName);
  if (FileName == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID want = s.readGuid(Addr(FileName), "FfsFindFileByName FileName");
  std::vector<uint32_t> volumes;
  if (VolumeHandle != nullptr) {
    volumes.push_back(Addr(VolumeHandle));
  } else {
    for (uint32_t i = 0; i < s.coreFvCount(); i++) {
      volumes.push_back(s.mem.read32(s.coreEntry(i) + s.layout->fvHeader));
    }
  }
  for (uint32_t volume : volumes) {
    std::optional<FvView> fv = OpenFv(s.mem, volume);
    if (!fv) {
      continue;
    }
    for (uint32_t f = NextFile(s.mem, *fv, 0, EFI_FV_FILETYPE_ALL, s.options.verifyHeaderChecksums);
         f != 0;
         f = NextFile(s.mem, *fv, f, EFI_FV_FILETYPE_ALL, s.options.verifyHeaderChecksums)) {
      if (sameGuid(s.mem.read<EFI_GUID>(f), want)) {
        std::memcpy(s.hostOut(Addr(FileHandle), 4, "FfsFindFileByName FileHandle"), &f, 4);
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

// The parameters are unnamed because they are unused: the caller's information buffer stays as it
// was.
EFI_STATUS EFIAPI SvcFfsGetFileInfo(const EFI_PEI_FILE_HANDLE, VOID *) {
  Boot::State &s = Live("FfsGetFileInfo");
  ENTER(s, FfsGetFileInfo);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *) {
  Boot::State &s = Live("FfsGetVolumeInfo");
  ENTER(s, FfsGetVolumeInfo);
  return EFI_UNSUPPORTED;
}

// Nothing is recorded here, so a PEIM that asks to be shadowed has to cope with EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SvcRegisterForShadow(EFI_PEI_FILE_HANDLE) {
  Boot::State &s = Live("RegisterForShadow");
  ENTER(s, RegisterForShadow);
  return EFI_UNSUPPORTED;
}

// Neither the section pointer nor the authentication status is written, so callers must test the
// status before using them.
EFI_STATUS EFIAPI SvcFindSectionData3(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE, UINTN,
                                      EFI_PEI_FILE_HANDLE, VOID **, UINT32 *) {
  Boot::State &s = Live("FindSectionData3", PeiServices);
  ENTER(s, FindSectionData3);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SvcFfsGetFileInfo2(const EFI_PEI_FILE_HANDLE, VOID *) {
  Boot::State &s = Live("FfsGetFileInfo2");
  ENTER(s, FfsGetFileInfo2);
  return EFI_UNSUPPORTED;
}

} // namespace boot_internal

} // namespace sim
