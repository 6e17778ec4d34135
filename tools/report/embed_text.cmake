# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P embed_text.cmake
# writes a source that defines `extern const char NAME[]` in NAMESPACE, holding
# INPUT's bytes as they are, followed by a terminating zero. The bytes go in
# as numbers, so no text of the file can end the literal early.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR count "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
# One line for every 16 bytes (CMake's expressions have no counted repeats).
string(REPEAT "'[^']+'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
    "// Generated from ${source} (${count} bytes) at build time; edit that file instead.\n"
    "namespace ${NAMESPACE} {\n"
    "extern const char ${NAME}[];\n"
    "const char ${NAME}[] = {\n    ${bytes}'\\0'};\n"
    "}  // namespace ${NAMESPACE}\n")
