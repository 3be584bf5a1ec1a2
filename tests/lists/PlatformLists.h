// A platform's lists, as FVSHADOW_LISTS_HEADER names them.
#define MODULE_FILE_BY_FILE_FVS 0xFFD00000, 0xFFE80000
#define MODULE_REFRESH_FILES                                                                       \
  {                                                                                                \
    0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }                 \
  }
#define MODULE_REUSE_HOOKS IsFreshCopyNeededBySetup
