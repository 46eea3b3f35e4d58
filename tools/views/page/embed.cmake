# Turns a page's scripts and styles into C++ strings that the tool is built with, NAME_script and
# NAME_style, each one file after another in the order given, a literal for each file, as a
# compiler need not take one of over 64 KiB:
#   cmake -DNAME=page -DNAMESPACE=views "-DSCRIPTS=data.js|canvas.js|..." "-DSTYLES=common.css|timeline.css" \
#         -DOUTPUT=page_assets.cpp -P embed.cmake
# None may hold what would end the element it goes into, nor the strings' own delimiter.
set(delimiter "page_asset")
set(content "// Made at build time from the ${NAME}'s scripts and styles in page/ by page/embed.cmake.\n")
string(APPEND content "#include <string>\nnamespace ${NAMESPACE} {\n")
# The files of a list split at its bars, one after another, each a literal.
function(joined variable files)
  set(text "std::string()")
  string(REPLACE "|" ";" files "${files}")
  foreach(file ${files})
    file(READ "${file}" part)
    foreach(forbidden "</script" "</style" ")${delimiter}\"")
      string(FIND "${part}" "${forbidden}" found)
      if(NOT found EQUAL -1)
        message(FATAL_ERROR "${file} holds ${forbidden}, which cannot go into the page")
      endif()
    endforeach()
    string(APPEND text " +\n    R\"${delimiter}(${part})${delimiter}\"")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
joined(script "${SCRIPTS}")
joined(style "${STYLES}")
foreach(asset script style)
  string(APPEND content "extern const std::string ${NAME}_${asset} = ${${asset}};\n")
endforeach()
string(APPEND content "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}" "${content}")
