# Warnings apply to our own targets only; outside headers come in as system includes.
function(obrinth_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ENABLE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
