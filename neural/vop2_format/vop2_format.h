// Speaker-verifier model formats: the 16-byte global header shared by the background model,
// the imposter features and the user model; the GMM section; the anti-spoofing classifier; the
// merged container that packs a keyword model and a user model. Decoded records point into the
// caller's buffer, which must outlive them. Every decoder has a sized twin (bytes and length)
// that checks that each offset, count and array lies inside the buffer; callers with a size
// use the twins.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

#define VOP2_MAGIC 0x54783601u
#define VOP2_VERSION_MIN 200u
#define VOP2_VERSION_MAX 220u
#define VOP2_VERSION_WRITTEN 220u
#define VOP2_VERSION_BUILTIN 200u
#define VOP2_HEADER_MAX_SIZE 10000000u
#define VOP2_TAG_GMM 0x474D4D43u   // 'GMMC'
#define VOP2_TAG_UBM 0x55424D43u   // 'UBMC'
#define VOP2_TAG_IMP 0x494D5046u   // 'IMPF'
#define VOP2_TAG_USER 0x55534552u  // 'USER'
#define VOP2_MAX_MIXTURES 10000u
#define VOP2_MAX_DIM 1000u
#define VOP2_USER_GMM_OFFSET 56u
#define VOP2_IMPOSTER_REGION_HEADER 48u
#define VOP2_IMPOSTER_REGION_DATA 721600u
#define VOP2_AS_SPECTRUM_BINS 256u
#define VOP2_AS_SPECTRUM_BYTES 1024u

#define AS_MAGIC 0x56789607u
#define AS_MAX_PAYLOAD 5000000u
#define AS_MAX_DIM 1024u

#define VOP3_MAGIC 0x05671093u
#define VOP3_VERSION 0x03000000u
#define VOP3_PART_GMM 4097u
#define VOP3_PART_VOP2 4098u
#define VOP3_MAX_PARTS 2u
#define VOP3_RESERVED_BYTES 48u

// Results.
#define VOP2_OK 0u
#define VOP2_BAD_MIXTURE 120u
#define VOP2_BAD_MAGIC 121u
#define VOP2_BAD_VERSION 122u
#define VOP_HEADER_BAD 9u
#define VOP3_BAD_ARGUMENT 5u
#define VOP3_NOT_CONTAINER 2u
#define VOP3_NOT_RECOGNISED 7u

typedef struct Vop2GlobalHeaderType {
  u32 magic;
  u32 version;
  u32 size;
  u32 reserved;
} Vop2GlobalHeaderType;

typedef struct Vop2GmmType {
  u32 tag;
  u32 num_mixtures;  // M
  u32 dim;           // D
  u32 reserved;
  float* means;      // M x D, mixture-major
  float* inv_vars;   // M x D
  float* gconsts;    // M normalisers g_m
  float* weights;    // M
  float* consts;     // M constants C_m
} Vop2GmmType;

typedef struct Vop2UbmType {
  Vop2GlobalHeaderType header;
  u32 tag;
  u32 gmm_offset;
  u32 reserved0;
  u32 reserved1;
  Vop2GmmType gmm;
} Vop2UbmType;

typedef struct Vop2ImposterFeatureType {
  Vop2GlobalHeaderType header;
  u32 tag;
  u32 data_offset;
  u32 count;
  u32 dim;
  u32 reserved[2];
  float* data;  // count x dim
} Vop2ImposterFeatureType;

typedef struct Vop2UserModelType {
  Vop2GlobalHeaderType header;
  u32 tag;
  u32 gmm_offset;
  u32 adapted_means_offset;
  u32 imposter_offset;
  u32 imposter_header_offset;
  u32 imposter_data_offset;
  u32 as_spectrum_offset;
  u32 enroll_count;
  u32 normalised;
  u32 reserved;
  Vop2GmmType gmm;  // weights are the adapted weights
  float* adapted_means;
  u8* imposter_header;
  u8* imposter_data;
  float* as_spectrum;  // 256 bins
} Vop2UserModelType;

typedef struct AsHeaderType {
  u32 magic;
  u32 version;
  u32 payload_size;
  u32 reserved;
} AsHeaderType;

typedef struct AsModelType {
  AsHeaderType header;
  u16 dim;
  u16 num_sv;
  i32 rho;    // Q16
  i32 gamma;  // Q16
  i32* coefs; // num_sv, Q16
  i32* svs;   // num_sv x dim, Q16
} AsModelType;

// The anti-spoofing record without its header, for a model given from its dimension word on.
typedef struct AsModelV1Type {
  u16 dim;
  u16 num_sv;
  i32 rho;
  i32 gamma;
  i32* coefs;
  i32* svs;
} AsModelV1Type;

typedef struct Vop3ModelPartType {
  u8* data;
  u32 size;
  u32 type;
} Vop3ModelPartType;

typedef struct Vop3ModelRecordType {
  u8* data;
  u32 size;
} Vop3ModelRecordType;

static_assert(sizeof(Vop2GlobalHeaderType) == 16);
static_assert(sizeof(Vop2GmmType) == 56 && offsetof(Vop2GmmType, means) == 16);
static_assert(sizeof(Vop2UbmType) == 88 && offsetof(Vop2UbmType, gmm) == 32);
static_assert(sizeof(Vop2ImposterFeatureType) == 48 && offsetof(Vop2ImposterFeatureType, data) == 40);
static_assert(sizeof(Vop2UserModelType) == 144 && offsetof(Vop2UserModelType, gmm) == 56 &&
              offsetof(Vop2UserModelType, adapted_means) == 112);
static_assert(sizeof(AsModelType) == 48 && offsetof(AsModelType, coefs) == 32);
static_assert(sizeof(AsModelV1Type) == 32 && offsetof(AsModelV1Type, coefs) == 16);
static_assert(sizeof(Vop3ModelPartType) == 16 && sizeof(Vop3ModelRecordType) == 16);

// Section sizes: A = M*D*4 and W = M*4, each rounded up to 8 bytes.
u64 vop2_means_bytes(u32 mixtures, u32 dim);
u64 vop2_weights_bytes(u32 mixtures);
// Bytes of a GMM section: 16 + 2A + 3W.
u64 vop2_gmm_section_bytes(u32 mixtures, u32 dim);
// Total size of a user model: 72 + 3A + 3W + 48 + 721600 + 1024.
u64 vop2_user_model_bytes(u32 mixtures, u32 dim);

// Bytes of the anti-spoofing spectrum a user model carries: 1024.
KENVAR_EXPORT u32 vpt_model_anti_spoofing_information_get_size_vop2(void);

KENVAR_EXPORT u32 vpt_model_global_header_decoder(const u8* model, Vop2GlobalHeaderType* out);
KENVAR_EXPORT u32 Zazaridiru2_model_decode_header(const u8* model, Vop2GlobalHeaderType* out);
KENVAR_EXPORT u32 Zazaridiru2_model_decode_gmm_container(u8* section, Vop2GmmType* out);
KENVAR_EXPORT u32 Zazaridiru2_model_decode_ubm(u8* model, Vop2UbmType* out);
KENVAR_EXPORT u32 Zazaridiru2_model_decode_imposter_feature(u8* model, Vop2ImposterFeatureType* out);
KENVAR_EXPORT u32 Zazaridiru2_model_decode_user_model(u8* model, Vop2UserModelType* out);
KENVAR_EXPORT u32 as_header_decoder(const u8* model, AsHeaderType* out);
KENVAR_EXPORT u32 as_model_decoder(u8* model, AsModelType* out);
KENVAR_EXPORT u32 as_model_decoder_v1(u8* model, AsModelV1Type* out);

// Sized twins: as above, and nothing of the model lies past model + size.
u32 vpt_model_global_header_decoder_sized(const u8* model, u32 size, Vop2GlobalHeaderType* out);
u32 Zazaridiru2_model_decode_header_sized(const u8* model, u32 size, Vop2GlobalHeaderType* out);
u32 Zazaridiru2_model_decode_gmm_container_sized(u8* section, u32 size, Vop2GmmType* out);
u32 Zazaridiru2_model_decode_ubm_sized(u8* model, u32 size, Vop2UbmType* out);
u32 Zazaridiru2_model_decode_imposter_feature_sized(u8* model, u32 size, Vop2ImposterFeatureType* out);
u32 Zazaridiru2_model_decode_user_model_sized(u8* model, u32 size, Vop2UserModelType* out);
u32 as_header_decoder_sized(const u8* model, u32 size, AsHeaderType* out);
u32 as_model_decoder_sized(u8* model, u32 size, AsModelType* out);
u32 as_model_decoder_v1_sized(u8* model, u32 size, AsModelV1Type* out);

// Merged container.
KENVAR_EXPORT u32 revavovevi3_api_get_merged_binary_model_size(Vop3ModelPartType** parts, u32 count, u32* size);
KENVAR_EXPORT u32 revavovevi3_api_merged_binary_model_serialize(Vop3ModelPartType** parts, u32 count,
                                                               Vop3ModelRecordType* out);
KENVAR_EXPORT u32 vop3_parse_models(Vop3ModelRecordType* model, Vop3ModelPartType* parts, u32* count, u8** reserved);
// Kind 2 for a speaker-verifier model, 3 for a merged container, 0 otherwise; `model` holds at
// least 8 bytes.
KENVAR_EXPORT u32 get_vop_model_version(const u8* model, u8* kind);

}  // extern "C"
