# Install rules and test registrations that several folders share.
include(GNUInstallDirs)

# Installs the program TARGET into the binary directory. Its functions also go
# into the dynamic symbol table, which stripping keeps, so that the fatal
# report can name them in the installed binary.
function(payload_install_program target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Compresses the man page SOURCE (section 1) of the program TARGET
# reproducibly and installs it. Building the program builds its page, so that
# a build of the programs alone installs.
function(payload_add_man_page target source)
  get_filename_component(name ${source} NAME)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND gzip -9 -n -c ${source} > ${page}
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "man_page_${name}" page_target)
  add_custom_target(${page_target} ALL DEPENDS ${page})
  add_dependencies(${target} ${page_target})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# Registers one end-to-end test per test class: PREFIX.CLASS runs
#   python3 SCRIPT ARGS... --emulator EMULATOR CLASS
# with the cross build's emulator (empty natively), labelled e2e and LABELS.
#
#   payload_add_e2e_tests(PREFIX name SCRIPT file.py
#                         [ARGS arg...] [LABELS label...] CLASSES class...)
function(payload_add_e2e_tests)
  cmake_parse_arguments(PARSE_ARGV 0 e2e "" "PREFIX;SCRIPT"
                        "ARGS;LABELS;CLASSES")
  if(NOT e2e_PREFIX OR NOT e2e_SCRIPT OR NOT e2e_CLASSES)
    message(FATAL_ERROR "payload_add_e2e_tests needs PREFIX, SCRIPT, CLASSES")
  endif()
  set(labels e2e ${e2e_LABELS})
  foreach(test_class IN LISTS e2e_CLASSES)
    set(name ${e2e_PREFIX}.${test_class})
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} ${e2e_SCRIPT} ${e2e_ARGS}
              --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}" ${test_class})
    set_tests_properties(${name} PROPERTIES
      TIMEOUT 1800 LABELS "${labels}")
  endforeach()
endfunction()
