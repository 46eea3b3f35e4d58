# Turns a page's scripts and styles into C++ strings that the tool is built with, NAME_script and
# NAME_style, each one file after another in the order given:
#   cmake -DNAME=page -DNAMESPACE=views "-DSCRIPTS=data.js|canvas.js|..." "-DSTYLES=common.css|timeline.css" \
#         -DOUTPUT=page_assets.cpp -P embed.cmake
# None may hold what would end the element it goes into, nor the strings' own delimiter.
set(delimiter "page_asset")
set(content "// Made at build time from the ${NAME}'s scripts and styles in page/ by page/embed.cmake.\n")
string(APPEND content "namespace ${NAMESPACE} {\n")
# The files of a list split at its bars, one after another.
function(joined variable files)
  set(text "")
  string(REPLACE "|" ";" files "${files}")
  foreach(file ${files})
    file(READ "${file}" part)
    string(APPEND text "${part}")
  endforeach()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
joined(script "${SCRIPTS}")
joined(style "${STYLES}")
foreach(asset script style)
  foreach(forbidden "</script" "</style" ")${delimiter}\"")
    string(FIND "${${asset}}" "${forbidden}" found)
    if(NOT found EQUAL -1)
      message(FATAL_ERROR "the ${NAME}'s ${asset} holds ${forbidden}, which cannot go into the page")
    endif()
  endforeach()
  string(APPEND content "extern const char ${NAME}_${asset}[] = R\"${delimiter}(${${asset}})${delimiter}\";\n")
endforeach()
string(APPEND content "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}" "${content}")
