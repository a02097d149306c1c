/* Exported interface of the text normalization library. Every string is NUL-terminated
 * UTF-8; every returned string (except nemo_version's) is released with nemo_free_string.
 * A NULL argument, invalid UTF-8 or an unknown language code gives NULL, 0 or no effect. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEMO_EXPORT __attribute__((visibility("default")))

NEMO_EXPORT char* nemo_normalize(const char* input);
NEMO_EXPORT char* nemo_normalize_sentence(const char* input);
NEMO_EXPORT char* nemo_normalize_sentence_with_options(const char* input, int32_t aviation_numbers,
                                                       uint32_t max_span_tokens,
                                                       int32_t guard_second);
NEMO_EXPORT char* nemo_tn_normalize(const char* input);
NEMO_EXPORT char* nemo_tn_normalize_sentence(const char* input);
NEMO_EXPORT char* nemo_tn_fst(const char* input, const char* language);
NEMO_EXPORT void nemo_add_rule(const char* spoken, const char* written);
NEMO_EXPORT int32_t nemo_remove_rule(const char* spoken);
NEMO_EXPORT void nemo_clear_rules(void);
NEMO_EXPORT size_t nemo_rule_count(void);
NEMO_EXPORT void nemo_free_string(char* s);
NEMO_EXPORT const char* nemo_version(void);

#ifdef __cplusplus
}
#endif
