# Writes the page's style and script into a C++ source as two strings, so
# that the tool carries them and the page it writes needs nothing else.
# -DCSS=... -DJS=... -DOUT=...
file(READ ${CSS} css)
file(READ ${JS} js)
foreach(text IN ITEMS "${css}" "${js}")
  string(FIND "${text}" ")page\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "the page's files may not hold )page\"")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "// Made from page/page.css and page/page.js when the tool is built.\n"
     "#include \"page_assets.h\"\n"
     "namespace chrono {\n"
     "const char kPageCss[] = R\"page(${css})page\";\n"
     "const char kPageJs[] = R\"page(${js})page\";\n"
     "}  // namespace chrono\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
