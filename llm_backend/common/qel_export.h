// Marks the symbols a backend library exports; everything else is hidden. Both libraries compile the
// shared code of this folder, and each exports the sampler instance for its own logit type.
#pragma once

#define QEL_EXPORT __attribute__((visibility("default")))

#if defined(QEL_BUILDING_APU)
#define QEL_APU_EXPORT QEL_EXPORT
#else
#define QEL_APU_EXPORT
#endif

#if defined(QEL_BUILDING_HTP)
#define QEL_HTP_EXPORT QEL_EXPORT
#else
#define QEL_HTP_EXPORT
#endif
