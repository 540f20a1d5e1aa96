# Turns the file INPUT into a C header OUTPUT defining `help_text`, byte for byte.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "static const char help_text[] = {${bytes}0};\n")
