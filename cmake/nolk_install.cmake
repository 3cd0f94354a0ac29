# `cmake --install`: the four deliverables and the public headers a host compiles against, laid out as an
# Android prebuilt (lib/ and include/, no architecture folder). The backends' header is the interface of
# the host library that loads them.
install(TARGETS nolk_llm zelk_tokenizer qel_apu qel_htp LIBRARY DESTINATION lib)
install(FILES
    inference/nolk/include/nolk_instance.h
    inference/nolk/include/nolk_build_config.h
    inference/nolk/include/nolk_business_manager.h
    inference/nolk/include/nolk_log_level.h
    inference/nolk/include/nolk_export.h
    tokenizer/include/zelk_tokenizer.h
    tokenizer/include/zelk_tokenizer_export.h
    llm_backend/common/llm_backend.h
    llm_backend/common/qel_export.h
  DESTINATION include)
