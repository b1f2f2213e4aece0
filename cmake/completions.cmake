# cmake -DPROGRAM=path/to/ovra -DDIR=out -P completions.cmake: writes DIR/ovra (bash) and DIR/_ovra
# (zsh) as the program prints them.
unset(ENV{COMP_LINE})  # set, it would turn the program's run into a completion request
file(MAKE_DIRECTORY ${DIR})
foreach(pair "bash;ovra" "zsh;_ovra")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${PROGRAM} --generate-${shell}-completion
                  OUTPUT_FILE ${DIR}/${name}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --generate-${shell}-completion failed: ${rc}")
  endif()
  file(RENAME ${DIR}/${name}.new ${DIR}/${name})
endforeach()
