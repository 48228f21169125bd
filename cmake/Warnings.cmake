# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Warning sets: the common one for every target, the strict one for the wire and library units.
set(QV_WARNINGS -Wall -Wextra -Wpedantic)
set(QV_STRICT_WARNINGS ${QV_WARNINGS} -Wconversion -Wsign-conversion -Wshadow)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
  list(APPEND QV_STRICT_WARNINGS -Werror)
endif()

function(qv_warnings target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
endfunction()

function(qv_strict_warnings target)
  target_compile_options(${target} PRIVATE ${QV_STRICT_WARNINGS})
endfunction()
