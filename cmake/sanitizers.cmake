# Sanitizer builds: ZELK_SANITIZE=address gives ASan+UBSan, ZELK_SANITIZE=thread gives TSan.
# Both build at -O1 -g so reports carry useful stacks without the cost of -O0 on asio-heavy units.
if(ZELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1 -g)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -O1 -g)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELK_SANITIZE must be empty, 'address' or 'thread'")
endif()
