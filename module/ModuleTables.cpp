#include "module/ModuleTables.h"

const EFI_GUID mRefreshFileList[] = {
    {0x0DCA793A, 0xEA96, 0x42D8, {0xBD, 0x7B, 0xDC, 0x7F, 0x68, 0x4E, 0x38, 0xC1}},
    {0x3FD1D3A2, 0x99F7, 0x420B, {0xBC, 0x69, 0x8B, 0xB1, 0xD4, 0x92, 0xA3, 0x32}},
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
};

const UINT32 mFileByFileFvList[] = {FVSHADOW_FILE_BY_FILE_FV, FILE_BY_FILE_FV_LIST_END};

const REUSE_POLICY_HOOK mReuseHookList[] = {IsFreshCopyNeededByOptions, IsFreshCopyNeededBySetup,
                                            NULL};

const COPY_OPTION_HOOK mCopyOptionHookList[] = {NULL};
