# Runs at install time (cmake --install): writes the desktop entry of the setup program with the
# program's installed path, so that the prefix given to the install, not the one configured,
# counts. Expects zelvo_bindir, zelvo_datadir, zelvo_entry_template and zelvo_entry_work.
if(IS_ABSOLUTE "${zelvo_bindir}")
  set(program "${zelvo_bindir}/zelvoaibridge")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${zelvo_bindir}/zelvoaibridge")
endif()
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install path ${program} holds a control character, which a desktop "
                      "entry cannot carry.")
endif()
# Exec quotes like a shell inside double quotes; the key file's escapes then double every
# backslash, so a literal backslash ends up as four. "%" starts a field code, "%%" is one "%".
set(quoted "${program}")
string(REPLACE "\\" "\\\\\\\\" quoted "${quoted}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\\\${special}" quoted "${quoted}")
endforeach()
string(REPLACE "%" "%%" quoted "${quoted}")
set(zelvo_exec "\"${quoted}\"")

set(entry "${zelvo_entry_work}/com.morvent.zelvoaibridge.desktop")
configure_file("${zelvo_entry_template}" "${entry}" @ONLY)
if(IS_ABSOLUTE "${zelvo_datadir}")
  set(applications "${zelvo_datadir}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${zelvo_datadir}/applications")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${entry}")
