# Writes the generated files of the Debian package into OUT: the copyright
# file, the changelog and the manual page (printed from the daemon's --help,
# so it lists the settings the daemon reads). Run by the kavo_package_files
# target with -DOUT -DVERSION -DPACKAGE -DMAINTAINER -DDAEMON -DSOURCE_DIR.

find_program(GZIP gzip REQUIRED)
find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(FATAL_ERROR "help2man is missing: run KAVO_SETUP_DIST=1 scripts/setup")
endif()
file(STRINGS "${SOURCE_DIR}/versions.env" ort_line REGEX "^ORT_VERSION=")
string(REGEX REPLACE "^ORT_VERSION=" "" ort_version "${ort_line}")
execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%cd --date=format:%Y OUTPUT_VARIABLE year
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(year STREQUAL "")
  string(TIMESTAMP year "%Y" UTC)
endif()
file(WRITE "${OUT}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kavo_embedderd
Comment: ONNX Runtime ${ort_version} is shipped as the library
 /usr/lib/kavo-embedderd/libonnxruntime.so.1: the official build, from
 ONNX Runtime's npm package, which declares the MIT (Expat) licence.

Files: *
Copyright: ${year} kavo_embedderd developers
License: unspecified
 No licence has been chosen for the daemon's own code yet.

Files: usr/lib/kavo-embedderd/libonnxruntime.so.1
Copyright: Microsoft Corporation
License: Expat
 Permission is hereby granted, free of charge, to any person obtaining a copy
 of this software and associated documentation files (the \"Software\"), to deal
 in the Software without restriction, including without limitation the rights
 to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
 copies of the Software, and to permit persons to whom the Software is
 furnished to do so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in
 all copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
")

# The date of the release is the date of the newest commit, so building the
# same tree twice gives the same changelog.
execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%cD OUTPUT_VARIABLE date
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR date STREQUAL "")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE "${OUT}/changelog" "\
${PACKAGE} (${VERSION}) unstable; urgency=medium

  * Release ${VERSION}.

 -- ${MAINTAINER}  ${date}
")
execute_process(COMMAND "${GZIP}" -9nf "${OUT}/changelog" COMMAND_ERROR_IS_FATAL ANY)

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 --version-string=${VERSION}
          "--name=text embedding and reranking daemon" --output=${OUT}/kavo_embedderd.1 "${DAEMON}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${GZIP}" -9nf "${OUT}/kavo_embedderd.1" COMMAND_ERROR_IS_FATAL ANY)
