# Writes the page and its script into a C++ source as two string constants.
# cmake -DHTML=page.html -DJS=page.js -DOUT=page.cpp -P embedPage.cmake
file(READ ${HTML} html)
file(READ ${JS} js)
foreach(text html js)
  string(FIND "${${text}}" ")GEMLOPAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} contains the raw string's delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from ffmpegPage.html and ffmpegPage.js; edit those.\n"
  "extern const char ffmpegPageHtml[];\nextern const char ffmpegPageScript[];\n"
  "const char ffmpegPageHtml[] = R\"GEMLOPAGE(${html})GEMLOPAGE\";\n"
  "const char ffmpegPageScript[] = R\"GEMLOPAGE(${js})GEMLOPAGE\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
