# Turns the page's script and style into C++ strings that the tool is built with:
#   cmake -DSCRIPT=timeline.js -DSTYLE=timeline.css -DOUTPUT=page_assets.cpp -P embed.cmake
# Neither may hold what would end the element it goes into, nor the strings' own delimiter.
set(delimiter "page_asset")
set(content "// Made at build time from page/timeline.js and page/timeline.css by page/embed.cmake.\n")
string(APPEND content "namespace report {\n")
foreach(asset SCRIPT STYLE)
  file(READ "${${asset}}" text)
  foreach(forbidden "</script" "</style" ")${delimiter}\"")
    string(FIND "${text}" "${forbidden}" found)
    if(NOT found EQUAL -1)
      message(FATAL_ERROR "${${asset}} holds ${forbidden}, which cannot go into the page")
    endif()
  endforeach()
  string(TOLOWER "${asset}" name)
  string(APPEND content "extern const char page_${name}[] = R\"${delimiter}(${text})${delimiter}\";\n")
endforeach()
string(APPEND content "}  // namespace report\n")
file(WRITE "${OUTPUT}" "${content}")
