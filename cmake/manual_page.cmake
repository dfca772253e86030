# Run as a script at build time (cmake -P), after the program is linked:
# writes the manual page ha-health(1), gzipped as Debian wants it (gzip -9n),
# from the program's own help. It runs PROGRAM --help and the --help of every
# subcommand it lists, down to the last level, so that the page names every
# command and option the program takes; the sections the help does not carry
# (exit status, environment, files) follow.
#   -DPROGRAM=.../ha-health -DVERSION=1.0.0 -DSUMMARY="..." -DOUTPUT=.../ha-health.1.gz
# The date is the build's (SOURCE_DATE_EPOCH when set, as the package build
# sets it from its changelog).
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM VERSION SUMMARY OUTPUT)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "cmake/manual_page.cmake needs -D${var}=...")
  endif()
endforeach()

# The help text becomes a CMake list of lines: its semicolons and square
# brackets (which a list would take as separators or as grouping) stand as
# marks until the page is written.
string(ASCII 1 semicolon_mark)
string(ASCII 2 open_mark)
string(ASCII 3 close_mark)

# The lines of `PROGRAM WORDS... --help` into OUT.
function(help_lines out)
  string(JOIN " " command "ha-health" ${ARGN} "--help")
  execute_process(
    COMMAND "${PROGRAM}" ${ARGN} --help
    OUTPUT_VARIABLE text
    ERROR_VARIABLE error
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "manual page: '${command}' failed (${status}): ${error}")
  endif()
  if(NOT text MATCHES "(^|\n)Usage: ")
    message(FATAL_ERROR "manual page: '${command}' printed no usage line: '${text}'")
  endif()
  string(REPLACE ";" "${semicolon_mark}" text "${text}")
  string(REPLACE "[" "${open_mark}" text "${text}")
  string(REPLACE "]" "${close_mark}" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff: backslashes and hyphens escaped (a hyphen is a minus sign in
# option names and paths), the marks put back.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "${semicolon_mark}" ";" text "${text}")
  string(REPLACE "${open_mark}" "[" text "${text}")
  string(REPLACE "${close_mark}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A text line of the page: one that starts with a dot or an apostrophe would
# be read as a request.
function(roff_line out text)
  roff(text "${text}")
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

# One entry of a list of options or positionals, as a tagged paragraph: the
# option's names in bold, a positional's name in italics, the rest (the
# argument, its type) in roman.
function(roff_entry out name text)
  string(REGEX MATCH "^[^ ]+" head "${name}")
  string(LENGTH "${head}" head_length)
  string(SUBSTRING "${name}" ${head_length} -1 rest)
  roff(rest "${rest}")
  if(head MATCHES "^-")
    string(REPLACE "," ";" flags "${head}")
    set(tag "")
    foreach(flag IN LISTS flags)
      roff(flag "${flag}")
      list(APPEND tag "\\fB${flag}\\fR")
    endforeach()
    list(JOIN tag ", " tag)
  else()
    roff(head "${head}")
    set(tag "\\fI${head}\\fR")
  endif()
  roff_line(text "${text}")
  set(${out} ".TP\n${tag}${rest}\n${text}" PARENT_SCOPE)
endfunction()

# Reads the lines of one help into variables of PREFIX: _description (the
# lines before the usage line), _usage (the usage line without "Usage: "),
# _entries (the roff of its options and positionals, the help option left out
# unless KEEP_HELP), _subcommands (the names it lists) and _notes (lines of no
# known shape, kept as text).
macro(parse_help prefix keep_help)
  set(${prefix}_description "")
  set(${prefix}_usage "")
  set(${prefix}_entries "")
  set(${prefix}_subcommands "")
  set(${prefix}_notes "")
  set(heading "")
  # Entry N is entry_name_N with its text entry_text_N; a line indented
  # deeper goes on the text of the last one.
  set(entry_count 0)
  set(last_entry "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)$")
      set(${prefix}_usage "${CMAKE_MATCH_1}")
      set(heading "usage")
    elseif(line STREQUAL "")
      set(last_entry "")
    elseif(heading STREQUAL "")
      list(APPEND ${prefix}_description "${line}")
    elseif(line MATCHES "^([^ ].*):$")
      set(heading "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  [^ ]")
      # The name column ends at the first two spaces in a row.
      string(SUBSTRING "${line}" 2 -1 rest)
      string(FIND "${rest}" "  " gap)
      if(gap EQUAL -1)
        set(name "${rest}")
        set(text "")
      else()
        string(SUBSTRING "${rest}" 0 ${gap} name)
        string(SUBSTRING "${rest}" ${gap} -1 text)
        string(STRIP "${text}" text)
      endif()
      if(heading STREQUAL "Subcommands")
        list(APPEND ${prefix}_subcommands "${name}")
        set(last_entry "")
      else()
        math(EXPR entry_count "${entry_count} + 1")
        set(entry_name_${entry_count} "${name}")
        set(entry_text_${entry_count} "${text}")
        set(last_entry ${entry_count})
      endif()
    elseif(line MATCHES "^   +([^ ].*)$" AND NOT last_entry STREQUAL "")
      string(STRIP "${entry_text_${last_entry}} ${CMAKE_MATCH_1}" entry_text_${last_entry})
    else()
      string(STRIP "${line}" line)
      list(APPEND ${prefix}_notes "${line}")
    endif()
  endforeach()
  if(entry_count GREATER 0)
    foreach(index RANGE 1 ${entry_count})
      if(NOT ${keep_help} AND entry_name_${index} STREQUAL "-h,--help")
        continue()
      endif()
      roff_entry(entry "${entry_name_${index}}" "${entry_text_${index}}")
      string(APPEND ${prefix}_entries "${entry}")
    endforeach()
  endif()
endmacro()

# The page's section of one command and, after it, of each of its
# subcommands, into the variable commands_roff.
set(commands_roff "")
function(add_command)
  help_lines(lines ${ARGN})
  parse_help(command OFF)
  roff(title "${command_usage}")
  string(REPLACE "\"" "\\(dq" title "${title}")
  string(APPEND commands_roff ".SS \"${title}\"\n")
  foreach(line IN LISTS command_description command_notes)
    roff_line(line "${line}")
    string(APPEND commands_roff "${line}")
  endforeach()
  string(APPEND commands_roff "${command_entries}")
  foreach(subcommand IN LISTS command_subcommands)
    add_command(${ARGN} ${subcommand})
  endforeach()
  set(commands_roff "${commands_roff}" PARENT_SCOPE)
endfunction()

help_lines(lines)
parse_help(program ON)
foreach(subcommand IN LISTS program_subcommands)
  add_command(${subcommand})
endforeach()
if(program_subcommands STREQUAL "")
  message(FATAL_ERROR "manual page: 'ha-health --help' lists no subcommand")
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)
roff(summary "${SUMMARY}")
roff(version "${VERSION}")
# The synopsis: the usage line after the program's name.
string(REGEX MATCH " .*$" usage "${program_usage}")
string(STRIP "${usage}" usage)
roff(usage "${usage}")
set(page ".\\\" Generated by cmake/manual_page.cmake from the help of ha-health ${VERSION}.
.TH HA\\-HEALTH 1 ${date} \"ha\\-health ${version}\" \"User Commands\"
.SH NAME
ha\\-health \\- ${summary}
.SH SYNOPSIS
.B ha\\-health
${usage}
.SH DESCRIPTION
")
foreach(line IN LISTS program_description program_notes)
  roff_line(line "${line}")
  string(APPEND page "${line}")
endforeach()
string(APPEND page ".SH OPTIONS
${program_entries}.SH COMMANDS
Every command also takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR, which prints its help.
${commands_roff}")
string(APPEND page [=[
.SH "EXIT STATUS"
.TP
.B 0
Success.
.TP
.B 1
The command failed: what failed is on standard error (for \fBshow\fR: the
database is unreachable, and nothing is printed on standard output; for a
single \fBmonitor\fR run: its cycle failed, or another cycle of this node held
the lock).
.TP
.B 2
A usage error: an unknown command or option, a value or setting refused, or a
node configuration refused (a folder, an empty file, a file that cannot be
read, or a value that does not fit, named with its file, line and key).
.PP
\fBstatus\fR exits as a monitoring plugin does: 0 OK, 1 WARNING, 2 CRITICAL,
3 UNKNOWN (the cluster store cannot be read, a usage error, or a node
configuration refused).
.SH ENVIRONMENT
.TP
.B HA_HEALTH_CONFIG
The node configuration file when \fB\-\-config\fR is not given.
.TP
.B HA_HEALTH_STATE_DIR
The state folder, in place of the configuration's \fB[node] state_dir\fR.
.TP
.B NO_COLOR
When set and not empty, \fBstatus\fR with \fB\-\-color=auto\fR (its default)
prints no colour on a terminal either.
.SH FILES
.TP
.I /etc/ha\-health/node.toml
The node configuration (an example is in the package's documentation folder,
\fIexamples/node.toml.example\fR).
.TP
.I /var/lib/ha\-health
The state folder: the embedded store, the node list backup, the incident
ledger and what the monitor keeps between cycles.
.TP
.I ha\-health\-monitor.service
The periodic job, \fBha\-health monitor \-\-interval 60\fR, as a systemd service.
.SH "SEE ALSO"
.BR systemctl (1),
.BR journalctl (1),
.BR systemd\-tmpfiles (8)
]=])

# Written next to OUTPUT first, then compressed into it: a failed run leaves
# no page behind that looks whole.
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${page}")
execute_process(
  COMMAND gzip -9n -c "${plain}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "manual page: gzip of ${plain} failed: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
