// The database schema. Only the board, media and mailbox tables are used by
// the program today; the others hold the wider lesson domain and stay empty.
#pragma once

namespace kivora::store {

// Creates every table and index with IF NOT EXISTS, so running the whole text again on an existing
// database adds only what is absent and leaves existing tables as they are. The media key
// (board_id, ref) allows one stored blob per reference on a board. Every board_update row draws
// its seq from one AUTOINCREMENT counter shared by all boards, so a single board's seqs rise but
// have gaps. The index on (board_id, seq) serves reads of one board in seq order. A board_snapshot
// row's upto_seq marks the last update its snapshot already contains.
inline constexpr const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS person (
  id TEXT PRIMARY KEY, pub BLOB NOT NULL, box_pub BLOB, name TEXT, first_seen INTEGER, trust INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS device (
  pub BLOB PRIMARY KEY, person_id TEXT NOT NULL REFERENCES person(id), name TEXT, cert BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS room (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, owner_id TEXT NOT NULL, policy TEXT NOT NULL, created_at INTEGER);
CREATE TABLE IF NOT EXISTS member (
  room_id TEXT NOT NULL REFERENCES room(id), person_id TEXT NOT NULL, role TEXT NOT NULL, name TEXT,
  joined_at INTEGER, PRIMARY KEY (room_id, person_id));
CREATE TABLE IF NOT EXISTS session (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, host_id TEXT, state TEXT, started_at INTEGER, ended_at INTEGER);
CREATE INDEX IF NOT EXISTS session_room ON session(room_id);
CREATE TABLE IF NOT EXISTS participant (
  session_id TEXT NOT NULL, person_id TEXT NOT NULL, joined_at INTEGER, left_at INTEGER,
  PRIMARY KEY (session_id, person_id, joined_at));
CREATE TABLE IF NOT EXISTS grant_log (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL, cap TEXT, from_id TEXT, to_id TEXT, subject TEXT, state TEXT,
  created_at INTEGER, active_at INTEGER, expires_at INTEGER);
CREATE INDEX IF NOT EXISTS grant_log_session ON grant_log(session_id);
CREATE TABLE IF NOT EXISTS board (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, title TEXT, created_at INTEGER);
CREATE INDEX IF NOT EXISTS board_room ON board(room_id);
CREATE TABLE IF NOT EXISTS board_update (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, board_id TEXT NOT NULL, origin TEXT, at INTEGER, update_blob BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS board_update_board ON board_update(board_id, seq);
CREATE TABLE IF NOT EXISTS media (
  board_id TEXT NOT NULL, ref TEXT NOT NULL, data BLOB NOT NULL, at INTEGER, PRIMARY KEY (board_id, ref));
CREATE TABLE IF NOT EXISTS board_snapshot (
  board_id TEXT PRIMARY KEY, upto_seq INTEGER NOT NULL, at INTEGER, snapshot BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS lesson (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, start_utc INTEGER NOT NULL, duration_s INTEGER NOT NULL,
  tz TEXT NOT NULL, rrule TEXT, topic TEXT, prep TEXT);
CREATE INDEX IF NOT EXISTS lesson_room ON lesson(room_id);
CREATE TABLE IF NOT EXISTS occurrence_override (
  lesson_id TEXT NOT NULL, orig_start_utc INTEGER NOT NULL, new_start_utc INTEGER, cancelled INTEGER DEFAULT 0,
  PRIMARY KEY (lesson_id, orig_start_utc));
CREATE TABLE IF NOT EXISTS booking (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, learner TEXT, educator TEXT, start_utc INTEGER, duration_s INTEGER,
  state TEXT, by_id TEXT, note TEXT, replaced_by TEXT, updated_at INTEGER);
CREATE INDEX IF NOT EXISTS booking_room ON booking(room_id);
CREATE TABLE IF NOT EXISTS attendance (
  session_id TEXT NOT NULL, person_id TEXT NOT NULL, joined_at INTEGER, left_at INTEGER, late INTEGER DEFAULT 0,
  PRIMARY KEY (session_id, person_id));
CREATE TABLE IF NOT EXISTS homework (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, title TEXT, due_utc INTEGER, outcome_id TEXT, board_id TEXT);
CREATE INDEX IF NOT EXISTS homework_room ON homework(room_id);
CREATE TABLE IF NOT EXISTS submission (
  id TEXT PRIMARY KEY, homework_id TEXT NOT NULL, learner TEXT, submitted_at INTEGER, sha256 BLOB, receipt_sig BLOB);
-- components: a JSON list of objects with "code" and "text".
CREATE TABLE IF NOT EXISTS outcome (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, code TEXT, title TEXT, parent TEXT, ord INTEGER, components TEXT);
CREATE INDEX IF NOT EXISTS outcome_room ON outcome(room_id);
CREATE TABLE IF NOT EXISTS assessment (
  outcome_id TEXT NOT NULL, learner TEXT NOT NULL, level INTEGER, source TEXT, at INTEGER, session_id TEXT);
CREATE INDEX IF NOT EXISTS assessment_learner ON assessment(learner, at);
CREATE TABLE IF NOT EXISTS ledger_entry (
  id TEXT PRIMARY KEY, room_id TEXT NOT NULL, learner TEXT, session_id TEXT, amount_cents INTEGER, currency TEXT,
  paid INTEGER DEFAULT 0, paid_at INTEGER, note TEXT);
CREATE INDEX IF NOT EXISTS ledger_entry_room ON ledger_entry(room_id);
CREATE TABLE IF NOT EXISTS mailbox_pending (
  id TEXT PRIMARY KEY, recipient TEXT NOT NULL, envelope BLOB NOT NULL, created_at INTEGER, tries INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS mailbox_pending_recipient ON mailbox_pending(recipient, created_at);
CREATE TABLE IF NOT EXISTS settings (
  k TEXT PRIMARY KEY, v TEXT);
)sql";

}  // namespace kivora::store
