# The boot tests (ctest label qemu): the module in Debian's OVMF IA32 image
# under qemu-system-i386, driven through QEMU's monitor and gdb stub. They
# skip when qemu-system-x86, gdb or ovmf-ia32 is not installed.
add_executable(boot_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/boot/BootTest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot/Qemu.cpp)
target_compile_options(boot_tests PRIVATE ${FVSHADOW_WARNINGS})
target_link_libraries(boot_tests PRIVATE fvshadow_test_support te_lib GTest::gtest_main)
target_compile_definitions(boot_tests PRIVATE FVSHADOW_BINARY_DIR="${PROJECT_BINARY_DIR}"
  FVSHADOW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  FVSHADOW_PEI_CORE_LAYOUT="${FVSHADOW_PEI_CORE_LAYOUT}")
add_dependencies(boot_tests module_artifact_ovmf module_artifact fvimage fvshadow-sim)
# A boot reaches the shell in 5 to 15 s on an idle machine; the bound leaves
# room for a loaded one, and a timeout fails with the serial log.
gtest_discover_tests(boot_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS qemu TIMEOUT 300)
