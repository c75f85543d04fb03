# One INTERFACE target carries every shared compile setting.
add_library(velmora_options INTERFACE)
target_compile_features(velmora_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(velmora_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
    $<$<BOOL:${VELMORA_WERROR}>:-Werror>)
# ASan and TSan replace the checked libc calls themselves; FORTIFY's wrappers would hide accesses from them.
target_compile_definitions(velmora_options INTERFACE
    _GLIBCXX_ASSERTIONS
    $<$<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:$<BOOL:${VELMORA_SANITIZE}>>>:_FORTIFY_SOURCE=3>)

# Qt targets link this on top: no Qt keywords, no narrowing in connect.
add_library(velmora_qt_options INTERFACE)
target_link_libraries(velmora_qt_options INTERFACE velmora_options)
target_compile_definitions(velmora_qt_options INTERFACE QT_NO_KEYWORDS QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
