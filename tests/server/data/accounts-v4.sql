-- An account database as the previous schema (version 4) left it: carol (id 3)
-- was deleted by hand with foreign keys off, her token, ticket and login rows
-- stayed, and dave, added next, got her id.
PRAGMA user_version = 4;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL,
  banned INTEGER NOT NULL DEFAULT 0,
  failed_logins INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
, failure_window_start INTEGER NOT NULL DEFAULT 0);
INSERT INTO accounts VALUES(1,'alice','$argon2id$v=19$m=65536,t=2,p=1$wpCypyFXtzVuNcqGXTgugQ$TjxkmcSO4xCZ+MFkvfGS+51jnAZ7jJ76AUXHdnPLqpM',0,0,0,1798989509,0);
INSERT INTO accounts VALUES(2,'bob','$argon2id$v=19$m=65536,t=2,p=1$uNTYSP+EMm2KMtwba4swqg$2RVpanPfLRhOjhvHYsrPIaTO4YxpjzX23e8Z0gdd4Xo',1,0,0,1798989510,0);
INSERT INTO accounts VALUES(3,'dave','$argon2id$v=19$m=65536,t=2,p=1$qIg9G9LCenYSzFGnchzIzw$OKQmEpdrJ8Td1pW13M4PyR2tpjF8BEUgaXDHC2ByUY4',0,0,0,1798989519,0);
CREATE TABLE login_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
INSERT INTO login_tokens VALUES('token-of-alice',1,4102444800);
INSERT INTO login_tokens VALUES('token-of-carol',3,4102444800);
CREATE TABLE releases (
  version TEXT PRIMARY KEY,
  added_at INTEGER NOT NULL
);
INSERT INTO releases VALUES('1.21.11',1798989000);
CREATE TABLE release_files (
  version TEXT NOT NULL REFERENCES releases(version) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('client', 'protection')),
  filename TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL,
  modified_at INTEGER NOT NULL,
  PRIMARY KEY (version, kind)
);
INSERT INTO release_files VALUES('1.21.11','client','kelo-1.21.11.jar','releases/1.21.11/kelo-1.21.11.jar',10,'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',1798989000);
CREATE TABLE download_tickets (
  ticket_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  kind TEXT NOT NULL,
  install_fp TEXT NOT NULL,
  expires_at INTEGER NOT NULL, uses_left INTEGER NOT NULL DEFAULT 4,
  FOREIGN KEY (version, kind) REFERENCES release_files(version, kind) ON DELETE CASCADE
);
INSERT INTO download_tickets VALUES('ticket-of-alice',1,'1.21.11','client','',4102444800,4);
INSERT INTO download_tickets VALUES('ticket-of-carol',3,'1.21.11','client','',4102444800,4);
CREATE TABLE login_sources (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  last_failure_at INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  known_until INTEGER NOT NULL DEFAULT 0,
  forget_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, source)
);
INSERT INTO login_sources VALUES(1,'203.0.113.7',0,0,0,4102444800,4102444800);
INSERT INTO login_sources VALUES(3,'198.51.100.9',2,1798989000,0,0,4102444800);
CREATE TABLE login_attempts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
INSERT INTO login_attempts VALUES(1,3,'198.51.100.9',4102444800);
CREATE TABLE rate_buckets (
  bucket_key TEXT PRIMARY KEY,
  tokens REAL NOT NULL,
  updated_at INTEGER NOT NULL,
  full_at REAL NOT NULL
);
CREATE TABLE launchers (
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  filename TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size > 0),
  sha256 TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (platform, version)
);
CREATE INDEX login_tokens_expiry ON login_tokens(expires_at);
CREATE INDEX download_tickets_expiry ON download_tickets(expires_at);
CREATE INDEX login_sources_forget ON login_sources(forget_at);
CREATE INDEX login_attempts_account ON login_attempts(account_id, expires_at);
CREATE INDEX login_attempts_expiry ON login_attempts(expires_at);
CREATE INDEX rate_buckets_full ON rate_buckets(full_at);
CREATE INDEX login_tokens_account ON login_tokens(account_id);
CREATE INDEX download_tickets_account ON download_tickets(account_id);
COMMIT;
