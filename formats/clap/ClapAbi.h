/* Our declarations of the part of the CLAP C ABI (version 1.2) that the module offers and the
 * host harness uses: entry, plug-in factory, descriptor, plug-in and host records, events and
 * event lists, audio buffers, the process record, and the extensions audio-ports,
 * audio-ports-config, params, state, latency, tail, render and gui with their host sides.
 *
 * Layouts are fixed by the ABI; every size and offset the module relies on is checked below for
 * x86-64 LP64. The header compiles as C11 and as C++. */
#ifndef PULSETIDE_CLAP_ABI_H
#define PULSETIDE_CLAP_ABI_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
/* C++ spells the compile-time check static_assert and C11 spells it _Static_assert; both take a
   condition and a message, so one macro lets the same layout checks compile in either language. */
#define PT_CLAP_STATIC_ASSERT static_assert
extern "C" {
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
/* Under C, the same macro maps to the C11 keyword, so the layout checks compile unchanged. */
#define PT_CLAP_STATIC_ASSERT _Static_assert
#endif

#if defined(_WIN32)
/* On Windows, every function pointer in these records is given the __cdecl convention explicitly,
   so both sides of the ABI agree on how calls are made. Elsewhere the macro is empty and the
   platform default applies. */
#define CLAP_ABI __cdecl
#else
#define CLAP_ABI
#endif

/* ---- Version ---- */
typedef struct clap_version {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
} clap_version_t;

#define CLAP_VERSION_MAJOR 1u
#define CLAP_VERSION_MINOR 2u
#define CLAP_VERSION_REVISION 10u
/* Brace initializer for a clap_version_t, such as the clap_version member of a descriptor or
   entry. With the values above it expands to { 1u, 2u, 10u }. */
#define CLAP_VERSION_INIT \
  { CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION }

/* ---- Identifiers and string sizes ---- */
typedef uint32_t clap_id;
/* The all-ones 32-bit value, 4294967295, is reserved to mean "no id". It is never a valid
   parameter, port or config id. */
#define CLAP_INVALID_ID UINT32_MAX
/* Fixed char arrays of this size hold a NUL-terminated string, so a name carries at most 255
   characters. CLAP_PATH_SIZE works the same way, allowing at most 1023. */
#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024

/* ---- Events ---- */
typedef struct clap_event_header {
  uint32_t size; /* whole event, header included */
  uint32_t time; /* sample offset inside the block */
  /* The type field is read against the numbering of this space. Only headers whose space_id equals
     CLAP_CORE_EVENT_SPACE_ID use the enum of event types below. */
  uint16_t space_id;
  uint16_t type;
  uint32_t flags;
} clap_event_header_t;

#define CLAP_CORE_EVENT_SPACE_ID 0u

/* These are bits for header.flags and may be combined, for example 3 means live and not to be
   recorded. */
enum { CLAP_EVENT_IS_LIVE = 1 << 0, CLAP_EVENT_DONT_RECORD = 1 << 1 };

/* These are the values of header.type in the core event space. A reader that meets a type it does
   not handle can step over that event, because header.size gives its full length. */
enum {
  CLAP_EVENT_NOTE_ON = 0,
  CLAP_EVENT_NOTE_OFF = 1,
  CLAP_EVENT_NOTE_CHOKE = 2,
  CLAP_EVENT_NOTE_END = 3,
  CLAP_EVENT_NOTE_EXPRESSION = 4,
  CLAP_EVENT_PARAM_VALUE = 5,
  CLAP_EVENT_PARAM_MOD = 6,
  CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
  CLAP_EVENT_PARAM_GESTURE_END = 8,
  CLAP_EVENT_TRANSPORT = 9,
  CLAP_EVENT_MIDI = 10,
  CLAP_EVENT_MIDI_SYSEX = 11,
  CLAP_EVENT_MIDI2 = 12
};

/* Layout worked through: header 0–15, param_id 16, then 4 bytes of padding so the 8-byte cookie
   sits at 24. After that come note_id 32, port_index 36, channel 38 and key 40. Padding reaches 48
   for the double, for a total of 56, which is the value header.size carries. */
typedef struct clap_event_param_value {
  clap_event_header_t header;
  clap_id param_id;
  void* cookie;
  int32_t note_id; /* -1 for any */
  /* Like note_id, port_index, channel and key use -1 to mean "any". */
  int16_t port_index;
  int16_t channel;
  int16_t key;
  double value;
} clap_event_param_value_t;

/* Marks the start or end of a user gesture on param_id. Its size is the 16-byte header plus a
   4-byte id, 20 bytes with no tail padding because every member is 4-byte aligned. */
typedef struct clap_event_param_gesture {
  clap_event_header_t header;
  clap_id param_id;
} clap_event_param_gesture_t;

/* The host's transport, given with each process call (null when the host has none). */
typedef int64_t clap_beattime;
typedef int64_t clap_sectime;
/* Beat and second positions are fixed point with 31 fractional bits. For example, 1.5 beats is
   stored as 1.5 × 2147483648 = 3221225472, and dividing by the factor recovers the real value. */
#define CLAP_BEATTIME_FACTOR ((int64_t)1 << 31)
#define CLAP_SECTIME_FACTOR ((int64_t)1 << 31)
/* These bits go in the transport's own flags field, not the header's. A group of fields is
   meaningful only when its HAS_ bit is set: tempo with HAS_TEMPO, the beat and second positions
   with their timeline bits, and tsig_num and tsig_denom with HAS_TIME_SIGNATURE. */
enum {
  CLAP_TRANSPORT_HAS_TEMPO = 1 << 0,
  CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1 << 1,
  CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1 << 2,
  CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1 << 3,
  CLAP_TRANSPORT_IS_PLAYING = 1 << 4,
  CLAP_TRANSPORT_IS_RECORDING = 1 << 5,
  CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1 << 6,
  CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1 << 7
};
/* Layout: header 0–15, flags 16, padding to 24. Then come eight 8-byte fields from song_pos_beats
   at 24 to loop_end_seconds at 80, bar_start at 88, bar_number at 96, and tsig_num and tsig_denom
   at 100 and 102, ending at 104. */
typedef struct clap_event_transport {
  clap_event_header_t header;
  uint32_t flags;
  clap_beattime song_pos_beats;
  clap_sectime song_pos_seconds;
  double tempo;
  double tempo_inc;
  clap_beattime loop_start_beats;
  clap_beattime loop_end_beats;
  clap_sectime loop_start_seconds;
  clap_sectime loop_end_seconds;
  clap_beattime bar_start;
  int32_t bar_number;
  uint16_t tsig_num;
  uint16_t tsig_denom;
} clap_event_transport_t;

/* This is a read-only view of the events for one block. ctx belongs to whoever built the list, and
   both callbacks receive the list itself so they can reach ctx. */
typedef struct clap_input_events {
  void* ctx;
  uint32_t(CLAP_ABI* size)(const struct clap_input_events* list);
  /* Valid indices run from 0 to size(list) − 1. The returned header is the start of the whole
     event; its size and type tell how far to read and which record to cast to. */
  const clap_event_header_t*(CLAP_ABI* get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
  void* ctx;
  /* This returns false when the event was not accepted, so a caller that must not lose an event
     checks the result. */
  bool(CLAP_ABI* try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

/* ---- Audio buffers and the process record ---- */
typedef struct clap_audio_buffer {
  /* For each channel, one of these pointer arrays points to the samples, 32-bit or 64-bit floats.
     Each array holds channel_count entries of frames_count samples. */
  float** data32;
  double** data64;
  uint32_t channel_count;
  uint32_t latency;
  /* Bit i marks channel i as holding one constant value across the block. Sixty-four bits cover
     channels 0 to 63. */
  uint64_t constant_mask;
} clap_audio_buffer_t;

/* These are the values a process call returns. ERROR is zero, so a zeroed status reads as a
   failure. */
enum {
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4
};
typedef int32_t clap_process_status;

/* Layout: steady_time 0, frames_count 8, padding to 16. Then transport 16, audio_inputs 24,
   audio_outputs 32, the two counts at 40 and 44, in_events 48 and out_events 56, for 64 bytes in
   all. */
typedef struct clap_process {
  int64_t steady_time; /* -1 when unknown */
  /* This is the length of the block in frames. Event header.time values are offsets within it. */
  uint32_t frames_count;
  const clap_event_transport_t* transport;
  const clap_audio_buffer_t* audio_inputs;
  clap_audio_buffer_t* audio_outputs;
  /* Each count gives the number of elements in the matching audio buffer array above. */
  uint32_t audio_inputs_count;
  uint32_t audio_outputs_count;
  const clap_input_events_t* in_events;
  const clap_output_events_t* out_events;
} clap_process_t;

/* ---- Host ---- */
typedef struct clap_host {
  clap_version_t clap_version;
  /* An opaque pointer for the host's own use, carried alongside the callbacks. */
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  /* This returns the host's table for the named extension id, such as CLAP_EXT_PARAMS, or null
     when the host does not provide it. The result is cast to the matching clap_host_* record. */
  const void*(CLAP_ABI* get_extension)(const struct clap_host* host, const char* extension_id);
  /* These three requests ask the host to act later on the plug-in's behalf. request_callback leads
     to the host calling the plug-in's on_main_thread. */
  void(CLAP_ABI* request_restart)(const struct clap_host* host);
  void(CLAP_ABI* request_process)(const struct clap_host* host);
  void(CLAP_ABI* request_callback)(const struct clap_host* host);
} clap_host_t;

/* ---- Plug-in descriptor and plug-in ---- */
typedef struct clap_plugin_descriptor {
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features; /* null-terminated */
} clap_plugin_descriptor_t;

typedef struct clap_plugin {
  const clap_plugin_descriptor_t* desc;
  /* An opaque pointer for the plug-in's own instance state, set when the plug-in is created. Every
     callback gets the clap_plugin_t and reaches its state through this pointer. */
  void* plugin_data;
  /* The lifecycle runs in this order: init once after creation, activate with the sample rate and
     frame bounds, then start_processing before any process call. The reverse calls,
     stop_processing, deactivate and destroy, undo each step. */
  bool(CLAP_ABI* init)(const struct clap_plugin* plugin);
  void(CLAP_ABI* destroy)(const struct clap_plugin* plugin);
  /* The min and max frame counts bound the frames_count of every later process record until
     deactivation. */
  bool(CLAP_ABI* activate)(const struct clap_plugin* plugin, double sample_rate,
                           uint32_t min_frames_count, uint32_t max_frames_count);
  void(CLAP_ABI* deactivate)(const struct clap_plugin* plugin);
  bool(CLAP_ABI* start_processing)(const struct clap_plugin* plugin);
  void(CLAP_ABI* stop_processing)(const struct clap_plugin* plugin);
  void(CLAP_ABI* reset)(const struct clap_plugin* plugin);
  clap_process_status(CLAP_ABI* process)(const struct clap_plugin* plugin,
                                         const clap_process_t* process);
  /* Like the host's get_extension, this returns the plug-in's table for an id such as
     CLAP_EXT_STATE, or null when it is not offered. */
  const void*(CLAP_ABI* get_extension)(const struct clap_plugin* plugin, const char* id);
  void(CLAP_ABI* on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

/* ---- Entry and factory ---- */
typedef struct clap_plugin_entry {
  clap_version_t clap_version;
  /* This is called once with the path of the loaded module, before get_factory. deinit closes the
     entry and pairs with a successful init. */
  bool(CLAP_ABI* init)(const char* plugin_path);
  void(CLAP_ABI* deinit)(void);
  /* When passed CLAP_PLUGIN_FACTORY_ID, this returns a clap_plugin_factory_t. For an id it does
     not know, it returns null. */
  const void*(CLAP_ABI* get_factory)(const char* factory_id);
} clap_plugin_entry_t;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

typedef struct clap_plugin_factory {
  uint32_t(CLAP_ABI* get_plugin_count)(const struct clap_plugin_factory* factory);
  const clap_plugin_descriptor_t*(CLAP_ABI* get_plugin_descriptor)(
      const struct clap_plugin_factory* factory, uint32_t index);
  /* This creates an instance for the descriptor whose id matches plugin_id, or returns null. The
     returned plug-in still needs its init call before use. */
  const clap_plugin_t*(CLAP_ABI* create_plugin)(const struct clap_plugin_factory* factory,
                                                const clap_host_t* host, const char* plugin_id);
} clap_plugin_factory_t;

/* ---- Streams ---- */
typedef struct clap_istream {
  void* ctx;
  /* Returns the bytes read, 0 at the end of the stream, -1 on error. */
  int64_t(CLAP_ABI* read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
  void* ctx;
  /* Returns the bytes written, -1 on error. */
  int64_t(CLAP_ABI* write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

/* ---- Extension: audio ports ---- */
#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
/* These are the port_type strings for one- and two-channel ports. */
#define CLAP_PORT_MONO "mono"
#define CLAP_PORT_STEREO "stereo"

/* Bit flags for clap_audio_port_info.flags. They can be combined, for example a main port that
   supports 64-bit samples has 3. */
enum {
  CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
  CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
  CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
  CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3
};

/* Layout: id 0, name 4–259, flags 260, channel_count 264, then padding to 272 for the port_type
   pointer. in_place_pair sits at 280, padded to 288. */
typedef struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  uint32_t flags;
  uint32_t channel_count;
  const char* port_type;
  /* This is the id of the port on the other side that may share the same buffer, or
     CLAP_INVALID_ID when there is none. */
  clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
  uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin, bool is_input);
  bool(CLAP_ABI* get)(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                      clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

/* These bits go in the flags argument of clap_host_audio_ports.rescan. Each bit names which part
   of the port info to re-read, and RESCAN_LIST asks for the whole port list. */
enum {
  CLAP_AUDIO_PORTS_RESCAN_NAMES = 1 << 0,
  CLAP_AUDIO_PORTS_RESCAN_FLAGS = 1 << 1,
  CLAP_AUDIO_PORTS_RESCAN_CHANNEL_COUNT = 1 << 2,
  CLAP_AUDIO_PORTS_RESCAN_PORT_TYPE = 1 << 3,
  CLAP_AUDIO_PORTS_RESCAN_IN_PLACE_PAIR = 1 << 4,
  CLAP_AUDIO_PORTS_RESCAN_LIST = 1 << 5
};

typedef struct clap_host_audio_ports {
  bool(CLAP_ABI* is_rescan_flag_supported)(const clap_host_t* host, uint32_t flag);
  void(CLAP_ABI* rescan)(const clap_host_t* host, uint32_t flags);
} clap_host_audio_ports_t;

/* ---- Extension: audio-ports configurations ---- */
#define CLAP_EXT_AUDIO_PORTS_CONFIG "clap.audio-ports-config"

/* Describes one selectable port layout. The channel count and port type of the main input are
   meaningful only when has_main_input is true, and the same holds for the main output. */
typedef struct clap_audio_ports_config {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  uint32_t input_port_count;
  uint32_t output_port_count;
  bool has_main_input;
  uint32_t main_input_channel_count;
  const char* main_input_port_type;
  bool has_main_output;
  uint32_t main_output_channel_count;
  const char* main_output_port_type;
} clap_audio_ports_config_t;

typedef struct clap_plugin_audio_ports_config {
  uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin);
  bool(CLAP_ABI* get)(const clap_plugin_t* plugin, uint32_t index,
                      clap_audio_ports_config_t* config);
  /* This selects the configuration whose id field matches config_id, not an index into the list. */
  bool(CLAP_ABI* select)(const clap_plugin_t* plugin, clap_id config_id);
} clap_plugin_audio_ports_config_t;

/* ---- Extension: parameters ---- */
#define CLAP_EXT_PARAMS "clap.params"

/* Bit flags for clap_param_info.flags. For example, a stepped, automatable parameter has 1 | 32 =
   33. */
enum {
  CLAP_PARAM_IS_STEPPED = 1 << 0,
  CLAP_PARAM_IS_PERIODIC = 1 << 1,
  CLAP_PARAM_IS_HIDDEN = 1 << 2,
  CLAP_PARAM_IS_READONLY = 1 << 3,
  CLAP_PARAM_IS_BYPASS = 1 << 4,
  CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
  CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
  CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
  CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
  CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
  CLAP_PARAM_IS_MODULATABLE = 1 << 10,
  CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1 << 11,
  CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1 << 12,
  CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1 << 13,
  CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1 << 14,
  CLAP_PARAM_REQUIRES_PROCESS = 1 << 15,
  CLAP_PARAM_IS_ENUM = 1 << 16
};
typedef uint32_t clap_param_info_flags;

/* Layout: id 0, flags 4, cookie 8, name 16–271, module 272–1295, then min, max and default at
   1296, 1304 and 1312, for 1320 bytes. */
typedef struct clap_param_info {
  clap_id id;
  clap_param_info_flags flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
} clap_param_info_t;

typedef struct clap_plugin_params {
  uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin);
  bool(CLAP_ABI* get_info)(const clap_plugin_t* plugin, uint32_t param_index,
                           clap_param_info_t* param_info);
  /* These functions look up by param_id, while get_info takes an index from 0 to count − 1. The
     two numberings differ. */
  bool(CLAP_ABI* get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
  bool(CLAP_ABI* value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value,
                                char* out_buffer, uint32_t out_buffer_capacity);
  bool(CLAP_ABI* text_to_value)(const clap_plugin_t* plugin, clap_id param_id,
                                const char* param_value_text, double* out_value);
  /* This exchanges parameter events outside a process call, reading from in and pushing changes to
     out. */
  void(CLAP_ABI* flush)(const clap_plugin_t* plugin, const clap_input_events_t* in,
                        const clap_output_events_t* out);
} clap_plugin_params_t;

/* These bits go in the flags argument of clap_host_params.rescan. */
enum {
  CLAP_PARAM_RESCAN_VALUES = 1 << 0,
  CLAP_PARAM_RESCAN_TEXT = 1 << 1,
  CLAP_PARAM_RESCAN_INFO = 1 << 2,
  CLAP_PARAM_RESCAN_ALL = 1 << 3
};

typedef struct clap_host_params {
  void(CLAP_ABI* rescan)(const clap_host_t* host, uint32_t flags);
  void(CLAP_ABI* clear)(const clap_host_t* host, clap_id param_id, uint32_t flags);
  void(CLAP_ABI* request_flush)(const clap_host_t* host);
} clap_host_params_t;

/* ---- Extension: state ---- */
#define CLAP_EXT_STATE "clap.state"

typedef struct clap_plugin_state {
  /* Both functions stream the plug-in state through the stream callbacks above. A short return
     from read or write only means fewer bytes were transferred this time; -1 signals failure. */
  bool(CLAP_ABI* save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
  bool(CLAP_ABI* load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_host_state {
  /* Tells the host the plug-in's state has changed since it was last saved. */
  void(CLAP_ABI* mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

/* ---- Extensions: latency and tail ---- */
#define CLAP_EXT_LATENCY "clap.latency"

typedef struct clap_plugin_latency {
  /* This returns the plug-in's latency in samples. */
  uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

/* [main] Only during activate: the latency the plug-in reports changed. */
typedef struct clap_host_latency {
  void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_latency_t;

#define CLAP_EXT_TAIL "clap.tail"

typedef struct clap_plugin_tail {
  /* This returns the length of the tail in samples. */
  uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

/* ---- Extension: render ---- */
#define CLAP_EXT_RENDER "clap.render"

/* CLAP_RENDER_REALTIME is zero, so a zeroed mode reads as realtime. */
enum { CLAP_RENDER_REALTIME = 0, CLAP_RENDER_OFFLINE = 1 };
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
  bool(CLAP_ABI* has_hard_realtime_requirement)(const clap_plugin_t* plugin);
  bool(CLAP_ABI* set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

/* ---- Extension: gui ---- */
#define CLAP_EXT_GUI "clap.gui"
#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WAYLAND "wayland"

typedef void* clap_hwnd;
typedef void* clap_nsview;
/* An X11 window id is an unsigned long. That makes it 8 bytes on LP64 and 4 on LLP64 Windows, as
   the checks at the end confirm. */
typedef unsigned long clap_xwnd;

/* The api string, one of the CLAP_WINDOW_API_* values, decides which union member holds the
   handle. All members share the 8 bytes after api. */
typedef struct clap_window {
  const char* api;
  union {
    clap_nsview cocoa;
    clap_xwnd x11;
    clap_hwnd win32;
    void* ptr;
  };
} clap_window_t;

/* Layout: three one-byte bools at 0, 1 and 2, padding to 4, then the two ratio terms at 4 and 8,
   for 12 bytes. The ratio terms matter only when preserve_aspect_ratio is true. */
typedef struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  uint32_t aspect_ratio_width;
  uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

/* Fifteen function pointers, 120 bytes. The checks below pin set_parent at slot 10 (offset 80),
   show at 13 (104) and hide at 14 (112). */
typedef struct clap_plugin_gui {
  bool(CLAP_ABI* is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  bool(CLAP_ABI* get_preferred_api)(const clap_plugin_t* plugin, const char** api,
                                    bool* is_floating);
  bool(CLAP_ABI* create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  void(CLAP_ABI* destroy)(const clap_plugin_t* plugin);
  bool(CLAP_ABI* set_scale)(const clap_plugin_t* plugin, double scale);
  bool(CLAP_ABI* get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
  bool(CLAP_ABI* can_resize)(const clap_plugin_t* plugin);
  bool(CLAP_ABI* get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
  bool(CLAP_ABI* adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
  bool(CLAP_ABI* set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
  bool(CLAP_ABI* set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
  bool(CLAP_ABI* set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
  void(CLAP_ABI* suggest_title)(const clap_plugin_t* plugin, const char* title);
  bool(CLAP_ABI* show)(const clap_plugin_t* plugin);
  bool(CLAP_ABI* hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
  void(CLAP_ABI* resize_hints_changed)(const clap_host_t* host);
  bool(CLAP_ABI* request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
  bool(CLAP_ABI* request_show)(const clap_host_t* host);
  bool(CLAP_ABI* request_hide)(const clap_host_t* host);
  void(CLAP_ABI* closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

/* ---- Extension: timer-support ---- */
#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

typedef struct clap_plugin_timer_support {
  void(CLAP_ABI* on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
  /* On success this writes the new id to timer_id. The host then calls the plug-in's on_timer with
     that id about every period_ms milliseconds. */
  bool(CLAP_ABI* register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
  bool(CLAP_ABI* unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

/* ---- Layout checks (x86-64 LP64) ---- */
#if defined(__x86_64__) || defined(_M_X64)
#define PT_CLAP_LAYOUT(type, field, off) \
  PT_CLAP_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")
/* Each check fails the build with a message naming the type and field, so any change to a record's
   layout is caught before run time. The checks only run on x86-64 targets. */
#define PT_CLAP_SIZE(type, n) PT_CLAP_STATIC_ASSERT(sizeof(type) == (n), #type " size")

/* Three uint32_t fields, so revision sits at 8 and the size is 12 with no padding. */
PT_CLAP_SIZE(clap_version_t, 12);
PT_CLAP_LAYOUT(clap_version_t, revision, 8);

/* 4 + 4 + 2 + 2 + 4 = 16 bytes, with no padding anywhere. */
PT_CLAP_SIZE(clap_event_header_t, 16);
PT_CLAP_LAYOUT(clap_event_header_t, time, 4);
PT_CLAP_LAYOUT(clap_event_header_t, space_id, 8);
PT_CLAP_LAYOUT(clap_event_header_t, type, 10);
PT_CLAP_LAYOUT(clap_event_header_t, flags, 12);

PT_CLAP_SIZE(clap_event_param_value_t, 56);
PT_CLAP_LAYOUT(clap_event_param_value_t, param_id, 16);
PT_CLAP_LAYOUT(clap_event_param_value_t, cookie, 24);
PT_CLAP_LAYOUT(clap_event_param_value_t, note_id, 32);
PT_CLAP_LAYOUT(clap_event_param_value_t, port_index, 36);
PT_CLAP_LAYOUT(clap_event_param_value_t, channel, 38);
PT_CLAP_LAYOUT(clap_event_param_value_t, key, 40);
PT_CLAP_LAYOUT(clap_event_param_value_t, value, 48);

PT_CLAP_SIZE(clap_event_param_gesture_t, 20);
PT_CLAP_LAYOUT(clap_event_param_gesture_t, param_id, 16);

PT_CLAP_SIZE(clap_event_transport_t, 104);
PT_CLAP_LAYOUT(clap_event_transport_t, flags, 16);
PT_CLAP_LAYOUT(clap_event_transport_t, song_pos_beats, 24);
PT_CLAP_LAYOUT(clap_event_transport_t, song_pos_seconds, 32);
PT_CLAP_LAYOUT(clap_event_transport_t, tempo, 40);
PT_CLAP_LAYOUT(clap_event_transport_t, loop_start_seconds, 72);
PT_CLAP_LAYOUT(clap_event_transport_t, bar_start, 88);
PT_CLAP_LAYOUT(clap_event_transport_t, bar_number, 96);
PT_CLAP_LAYOUT(clap_event_transport_t, tsig_denom, 102);
/* This is a record holding one function pointer. */
PT_CLAP_SIZE(clap_host_latency_t, 8);

/* ctx, size and get are each 8 bytes, so they sit at 0, 8 and 16. */
PT_CLAP_SIZE(clap_input_events_t, 24);
PT_CLAP_LAYOUT(clap_input_events_t, size, 8);
PT_CLAP_LAYOUT(clap_input_events_t, get, 16);
PT_CLAP_SIZE(clap_output_events_t, 16);
PT_CLAP_LAYOUT(clap_output_events_t, try_push, 8);

/* Two pointer arrays at 0 and 8, two uint32_t fields at 16 and 20, and the 8-byte mask at 24. */
PT_CLAP_SIZE(clap_audio_buffer_t, 32);
PT_CLAP_LAYOUT(clap_audio_buffer_t, data64, 8);
PT_CLAP_LAYOUT(clap_audio_buffer_t, channel_count, 16);
PT_CLAP_LAYOUT(clap_audio_buffer_t, latency, 20);
PT_CLAP_LAYOUT(clap_audio_buffer_t, constant_mask, 24);

PT_CLAP_SIZE(clap_process_t, 64);
PT_CLAP_LAYOUT(clap_process_t, frames_count, 8);
PT_CLAP_LAYOUT(clap_process_t, transport, 16);
PT_CLAP_LAYOUT(clap_process_t, audio_inputs, 24);
PT_CLAP_LAYOUT(clap_process_t, audio_outputs, 32);
PT_CLAP_LAYOUT(clap_process_t, audio_inputs_count, 40);
PT_CLAP_LAYOUT(clap_process_t, audio_outputs_count, 44);
PT_CLAP_LAYOUT(clap_process_t, in_events, 48);
PT_CLAP_LAYOUT(clap_process_t, out_events, 56);

/* The 12-byte version is padded to 16. After it come eight 8-byte fields, host_data through
   request_callback, ending at 88. */
PT_CLAP_SIZE(clap_host_t, 88);
PT_CLAP_LAYOUT(clap_host_t, host_data, 16);
PT_CLAP_LAYOUT(clap_host_t, name, 24);
PT_CLAP_LAYOUT(clap_host_t, vendor, 32);
PT_CLAP_LAYOUT(clap_host_t, url, 40);
PT_CLAP_LAYOUT(clap_host_t, version, 48);
PT_CLAP_LAYOUT(clap_host_t, get_extension, 56);
PT_CLAP_LAYOUT(clap_host_t, request_restart, 64);
PT_CLAP_LAYOUT(clap_host_t, request_process, 72);
PT_CLAP_LAYOUT(clap_host_t, request_callback, 80);

/* The same 16-byte version lead is followed by nine pointers, id through features, at 16 to 80. */
PT_CLAP_SIZE(clap_plugin_descriptor_t, 88);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, id, 16);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, name, 24);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, vendor, 32);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, url, 40);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, manual_url, 48);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, support_url, 56);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, version, 64);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, description, 72);
PT_CLAP_LAYOUT(clap_plugin_descriptor_t, features, 80);

/* Twelve 8-byte slots, desc through on_main_thread, at offsets 0 to 88. */
PT_CLAP_SIZE(clap_plugin_t, 96);
PT_CLAP_LAYOUT(clap_plugin_t, plugin_data, 8);
PT_CLAP_LAYOUT(clap_plugin_t, init, 16);
PT_CLAP_LAYOUT(clap_plugin_t, destroy, 24);
PT_CLAP_LAYOUT(clap_plugin_t, activate, 32);
PT_CLAP_LAYOUT(clap_plugin_t, deactivate, 40);
PT_CLAP_LAYOUT(clap_plugin_t, start_processing, 48);
PT_CLAP_LAYOUT(clap_plugin_t, stop_processing, 56);
PT_CLAP_LAYOUT(clap_plugin_t, reset, 64);
PT_CLAP_LAYOUT(clap_plugin_t, process, 72);
PT_CLAP_LAYOUT(clap_plugin_t, get_extension, 80);
PT_CLAP_LAYOUT(clap_plugin_t, on_main_thread, 88);

/* The version is padded to 16, followed by three function pointers at 16, 24 and 32. */
PT_CLAP_SIZE(clap_plugin_entry_t, 40);
PT_CLAP_LAYOUT(clap_plugin_entry_t, init, 16);
PT_CLAP_LAYOUT(clap_plugin_entry_t, deinit, 24);
PT_CLAP_LAYOUT(clap_plugin_entry_t, get_factory, 32);

PT_CLAP_SIZE(clap_plugin_factory_t, 24);
PT_CLAP_LAYOUT(clap_plugin_factory_t, get_plugin_descriptor, 8);
PT_CLAP_LAYOUT(clap_plugin_factory_t, create_plugin, 16);

PT_CLAP_SIZE(clap_istream_t, 16);
PT_CLAP_LAYOUT(clap_istream_t, read, 8);
PT_CLAP_SIZE(clap_ostream_t, 16);
PT_CLAP_LAYOUT(clap_ostream_t, write, 8);

PT_CLAP_SIZE(clap_audio_port_info_t, 288);
PT_CLAP_LAYOUT(clap_audio_port_info_t, name, 4);
PT_CLAP_LAYOUT(clap_audio_port_info_t, flags, 260);
PT_CLAP_LAYOUT(clap_audio_port_info_t, channel_count, 264);
PT_CLAP_LAYOUT(clap_audio_port_info_t, port_type, 272);
PT_CLAP_LAYOUT(clap_audio_port_info_t, in_place_pair, 280);
PT_CLAP_SIZE(clap_plugin_audio_ports_t, 16);
PT_CLAP_SIZE(clap_host_audio_ports_t, 16);

/* has_main_input at 268 takes one byte, so main_input_channel_count is padded to 272. The bytes
   from 276 are padding so the pointer sits at 280. The output half repeats the pattern from 288. */
PT_CLAP_SIZE(clap_audio_ports_config_t, 304);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, name, 4);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, input_port_count, 260);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, output_port_count, 264);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, has_main_input, 268);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, main_input_channel_count, 272);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, main_input_port_type, 280);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, has_main_output, 288);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, main_output_channel_count, 292);
PT_CLAP_LAYOUT(clap_audio_ports_config_t, main_output_port_type, 296);
PT_CLAP_SIZE(clap_plugin_audio_ports_config_t, 24);

PT_CLAP_SIZE(clap_param_info_t, 1320);
PT_CLAP_LAYOUT(clap_param_info_t, flags, 4);
PT_CLAP_LAYOUT(clap_param_info_t, cookie, 8);
PT_CLAP_LAYOUT(clap_param_info_t, name, 16);
PT_CLAP_LAYOUT(clap_param_info_t, module, 272);
PT_CLAP_LAYOUT(clap_param_info_t, min_value, 1296);
PT_CLAP_LAYOUT(clap_param_info_t, max_value, 1304);
PT_CLAP_LAYOUT(clap_param_info_t, default_value, 1312);
/* Six function pointers, with flush last at 40. */
PT_CLAP_SIZE(clap_plugin_params_t, 48);
PT_CLAP_LAYOUT(clap_plugin_params_t, flush, 40);
PT_CLAP_SIZE(clap_host_params_t, 24);

PT_CLAP_SIZE(clap_plugin_state_t, 16);
PT_CLAP_SIZE(clap_host_state_t, 8);
PT_CLAP_SIZE(clap_plugin_latency_t, 8);
PT_CLAP_SIZE(clap_plugin_tail_t, 8);
PT_CLAP_SIZE(clap_plugin_render_t, 16);

/* An 8-byte api pointer followed by the union. The union holds pointers, so x11 is at 8 even where
   clap_xwnd is only 4 bytes. */
PT_CLAP_SIZE(clap_window_t, 16);
PT_CLAP_LAYOUT(clap_window_t, x11, 8);
PT_CLAP_SIZE(clap_gui_resize_hints_t, 12);
PT_CLAP_LAYOUT(clap_gui_resize_hints_t, preserve_aspect_ratio, 2);
PT_CLAP_LAYOUT(clap_gui_resize_hints_t, aspect_ratio_width, 4);
PT_CLAP_LAYOUT(clap_gui_resize_hints_t, aspect_ratio_height, 8);
PT_CLAP_SIZE(clap_plugin_gui_t, 120);
PT_CLAP_LAYOUT(clap_plugin_gui_t, set_parent, 80);
PT_CLAP_LAYOUT(clap_plugin_gui_t, show, 104);
PT_CLAP_LAYOUT(clap_plugin_gui_t, hide, 112);
PT_CLAP_SIZE(clap_host_gui_t, 40);
PT_CLAP_LAYOUT(clap_host_gui_t, request_resize, 8);

PT_CLAP_SIZE(clap_plugin_timer_support_t, 8);
PT_CLAP_SIZE(clap_host_timer_support_t, 16);
PT_CLAP_LAYOUT(clap_host_timer_support_t, unregister_timer, 8);

/* The audio-ports configuration and resize-hints layouts above depend on each bool taking one
   byte. */
PT_CLAP_STATIC_ASSERT(sizeof(bool) == 1, "CLAP bools are one byte");
#if defined(_WIN32)
/* Windows is LLP64, so an unsigned long there is 4 bytes even on x86-64. */
PT_CLAP_STATIC_ASSERT(sizeof(clap_xwnd) == 4, "an X11 window id is an unsigned long (LLP64)");
#else
/* On LP64 targets an unsigned long matches the 8-byte pointer width. */
PT_CLAP_STATIC_ASSERT(sizeof(clap_xwnd) == 8, "an X11 window id is an unsigned long");
#endif

#undef PT_CLAP_LAYOUT
#undef PT_CLAP_SIZE
#endif

#ifdef __cplusplus
}
#endif

#endif /* PULSETIDE_CLAP_ABI_H */
