// Logging of the tokenizer library: it has no level of its own, so every message is written.
#pragma once

#include <android/log.h>

#define ZELK_TOKENIZER_TAG "_Q_tokenizer-:"
#define ZELK_VOCAB_TAG "VOCAB"

#define ZELK_LOGE(fmt, ...) __android_log_print(ANDROID_LOG_ERROR, ZELK_TOKENIZER_TAG, fmt, ##__VA_ARGS__)
#define ZELK_LOGW(fmt, ...) __android_log_print(ANDROID_LOG_WARN, ZELK_TOKENIZER_TAG, fmt, ##__VA_ARGS__)
#define ZELK_LOGI(fmt, ...) __android_log_print(ANDROID_LOG_INFO, ZELK_TOKENIZER_TAG, fmt, ##__VA_ARGS__)
#define ZELK_LOGD(fmt, ...) __android_log_print(ANDROID_LOG_DEBUG, ZELK_TOKENIZER_TAG, fmt, ##__VA_ARGS__)
#define ZELK_VOCAB_LOGE(fmt, ...) __android_log_print(ANDROID_LOG_ERROR, ZELK_VOCAB_TAG, fmt, ##__VA_ARGS__)
#define ZELK_VOCAB_LOGI(fmt, ...) __android_log_print(ANDROID_LOG_INFO, ZELK_VOCAB_TAG, fmt, ##__VA_ARGS__)
#define ZELK_VOCAB_LOGD(fmt, ...) __android_log_print(ANDROID_LOG_DEBUG, ZELK_VOCAB_TAG, fmt, ##__VA_ARGS__)
