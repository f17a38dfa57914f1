# cmake -DIN=<file> -DOUT=<file> -DROOT=<dir> -P inline_page.cmake: writes IN with every
# "/*@inline <path>@*/" replaced by the file <path> below ROOT, so a page kept as ordinary sources
# (skeleton, style sheet, scripts) is served as one document. Inlined files hold no tokens of their own.
file(READ ${IN} page)
string(REGEX MATCHALL "/\\*@inline [^@]+@\\*/" tokens "${page}")
list(REMOVE_DUPLICATES tokens)
set(parts "")
foreach(token IN LISTS tokens)
  string(REGEX REPLACE "^/\\*@inline ([^@]+)@\\*/$" "\\1" path "${token}")
  if(NOT EXISTS ${ROOT}/${path})
    message(FATAL_ERROR "${IN}: no file ${ROOT}/${path} to inline")
  endif()
  file(READ ${ROOT}/${path} body)
  string(REPLACE "${token}" "${body}" page "${page}")
endforeach()
file(WRITE ${OUT}.tmp "${page}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
