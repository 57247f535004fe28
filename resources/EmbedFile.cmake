# Writes a C++ source that holds the bytes of a file as an array.
# cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> -DHEADER=<header> -P EmbedFile.cmake
# The source defines  const unsigned char SYMBOL[]  and  const std::size_t SYMBOLSize  in
# namespace pulsetide, as HEADER declares them.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by EmbedFile.cmake; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace pulsetide {\n\n"
  "const unsigned char ${SYMBOL}[] = {\n    ${_bytes}\n};\n"
  "const std::size_t ${SYMBOL}Size = ${_size};\n\n"
  "}  // namespace pulsetide\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
