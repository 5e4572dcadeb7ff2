#include "model/call_continuation.hpp"

#include "model/detail/field_table.hpp"

namespace chat {

using detail::field;
using detail::FieldDef;

namespace {
using F = RealtimeMediaFacets;
using I = RealtimeControlIntent;
using C = ChatCallContinuation;

// All three records refuse keys that name none of their fields.
struct FacetsDef {
  static constexpr std::string_view name = "RealtimeMediaFacets";
  static constexpr bool deny_unknown = true;
  static constexpr FieldDef<F> fields[] = {
      field<&F::microphone>("microphone"),
      field<&F::camera>("camera"),
      field<&F::screen_share>("screen_share"),
      field<&F::share_audio>("share_audio"),
  };
};

struct IntentDef {
  static constexpr std::string_view name = "RealtimeControlIntent";
  static constexpr bool deny_unknown = true;
  static constexpr FieldDef<I> fields[] = {
      field<&I::microphone_muted>("microphone_muted"),
      field<&I::camera_muted>("camera_muted"),
      field<&I::screen_share_paused>("screen_share_paused"),
      field<&I::share_audio_muted>("share_audio_muted"),
  };
};

struct ContinuationDef {
  static constexpr std::string_view name = "ChatCallContinuation";
  static constexpr bool deny_unknown = true;
  static constexpr FieldDef<C> fields[] = {
      field<&C::workspace_id>("workspace_id"),
      field<&C::channel_id>("channel_id"),
      field<&C::media>("media"),
      field<&C::controls>("controls"),
  };
};

using FacetsCodec = detail::RecordCodec<F, FacetsDef>;
using IntentCodec = detail::RecordCodec<I, IntentDef>;
using ContinuationCodec = detail::RecordCodec<C, ContinuationDef>;
}  // namespace

CHAT_MODEL_OPERATIONS(RealtimeMediaFacets, FacetsCodec)
CHAT_MODEL_OPERATIONS(RealtimeControlIntent, IntentCodec)
CHAT_MODEL_OPERATIONS(ChatCallContinuation, ContinuationCodec)

}  // namespace chat
