-- The data of a kelo-server 1.2.5 node on SQLite (schema 4), as `sqlite3 kelo.db .dump`
-- prints it, with the schema version .dump leaves out. Made with that build's
-- commands: three accounts (carol banned), releases 1.0 (jar and keloguard.dll)
-- and 1.1, launchers 1.2.5 and 1.2.6 for Linux and 1.2.6 for Windows. Each file
-- is one line repeated (upgrade_test.cpp writes them back); the passwords are in
-- upgrade_test.cpp.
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
INSERT INTO accounts VALUES(1,'alice','$argon2id$v=19$m=65536,t=2,p=1$Y0IQu70QeuNI2VIR3VYlOw$/nOQedexT0SdHP7QTWplz3Pa0YF4pcFTf+EuFaWKb1Q',0,0,0,1798989268,0);
INSERT INTO accounts VALUES(2,'Bob_2','$argon2id$v=19$m=65536,t=2,p=1$akIQoqNhsPIGZ2hKEiWoAA$Hn4tdQjvFyMeTF46bNmJ8zrLtNKReLIp1/ExrCKGEKE',0,0,0,1798989268,0);
INSERT INTO accounts VALUES(3,'carol','$argon2id$v=19$m=65536,t=2,p=1$xYzicdhy6AZvHa8Uw9Z+Dg$N/Kf2G16sRl8bUCDNwDt+GMs2GWJMMha5nG82SVXXOw',1,0,0,1798989268,0);
CREATE TABLE login_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE releases (
  version TEXT PRIMARY KEY,
  added_at INTEGER NOT NULL
);
INSERT INTO releases VALUES('1.0',1798989268);
INSERT INTO releases VALUES('1.1',1798989268);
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
INSERT INTO release_files VALUES('1.0','client','kelo-1.0.jar','releases/1.0/kelo-1.0.jar',21000,'e592d709514cfd1006f83c81e3ba76e5683f010a5b798bf233a18d3912aab8d3',1798989268);
INSERT INTO release_files VALUES('1.0','protection','keloguard.dll','releases/1.0/keloguard.dll',6300,'6b9db2dfc3121f13b30e90d3d314ca9a616bf6b73c1e492edc5a835c3d19aa71',1798989268);
INSERT INTO release_files VALUES('1.1','client','kelo-1.1.jar','releases/1.1/kelo-1.1.jar',16800,'942f059ef64ed728e2f89845cbe32ba46be4cdb0f469ae8758227dd06ac53a03',1798989268);
CREATE TABLE download_tickets (
  ticket_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  kind TEXT NOT NULL,
  install_fp TEXT NOT NULL,
  expires_at INTEGER NOT NULL, uses_left INTEGER NOT NULL DEFAULT 4,
  FOREIGN KEY (version, kind) REFERENCES release_files(version, kind) ON DELETE CASCADE
);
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
CREATE TABLE login_attempts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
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
INSERT INTO launchers VALUES('linux-x86_64','1.2.5','kelo','launchers/948cb2e6127339e197738ec18baa463188c374bea542df2b30d3465e6306bd5f',12650,'948cb2e6127339e197738ec18baa463188c374bea542df2b30d3465e6306bd5f',1798989268);
INSERT INTO launchers VALUES('linux-x86_64','1.2.6','kelo','launchers/4704418cbd27247e65806969cf9680e6f707c0bab80abca71403ed3ec504400c',13800,'4704418cbd27247e65806969cf9680e6f707c0bab80abca71403ed3ec504400c',1798989268);
INSERT INTO launchers VALUES('windows-x86_64','1.2.6','kelo.exe','launchers/6a33b4d236b596be7cfb74895612e6eafce163d147a914e6f1e1bc515ef7d9cd',11500,'6a33b4d236b596be7cfb74895612e6eafce163d147a914e6f1e1bc515ef7d9cd',1798989268);
CREATE INDEX login_tokens_expiry ON login_tokens(expires_at);
CREATE INDEX download_tickets_expiry ON download_tickets(expires_at);
CREATE INDEX login_sources_forget ON login_sources(forget_at);
CREATE INDEX login_attempts_account ON login_attempts(account_id, expires_at);
CREATE INDEX login_attempts_expiry ON login_attempts(expires_at);
CREATE INDEX rate_buckets_full ON rate_buckets(full_at);
CREATE INDEX login_tokens_account ON login_tokens(account_id);
CREATE INDEX download_tickets_account ON download_tickets(account_id);
COMMIT;
