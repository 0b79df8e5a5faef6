PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS servers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    server_url TEXT NOT NULL,
    username TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    server_type TEXT NOT NULL DEFAULT 'xtream',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    last_sync INTEGER
);

CREATE TABLE IF NOT EXISTS profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    avatar_color TEXT NOT NULL DEFAULT '#FF8C3A',
    pin_hash TEXT,
    language TEXT NOT NULL DEFAULT 'tr',
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS categories (
    cat_id TEXT NOT NULL,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    type TEXT NOT NULL CHECK(type IN ('live','vod','series')),
    name TEXT NOT NULL,
    num INTEGER,
    PRIMARY KEY (cat_id, server_id, type)
);

CREATE TABLE IF NOT EXISTS channels (
    stream_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    category_id TEXT,
    name TEXT NOT NULL,
    stream_icon TEXT,
    num INTEGER,
    epg_channel_id TEXT,
    added INTEGER,
    tv_archive INTEGER NOT NULL DEFAULT 0,
    tv_archive_duration INTEGER NOT NULL DEFAULT 0,
    thumbnail TEXT,
    quality TEXT,
    base_name TEXT,
    PRIMARY KEY (stream_id, server_id)
);
CREATE INDEX IF NOT EXISTS idx_ch_cat ON channels(server_id, category_id);

CREATE TABLE IF NOT EXISTS movies (
    stream_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    category_id TEXT,
    name TEXT NOT NULL,
    title TEXT,
    year TEXT,
    stream_icon TEXT,
    rating REAL,
    rating_5based REAL,
    added INTEGER,
    container_extension TEXT,
    plot TEXT,
    "cast" TEXT,
    director TEXT,
    genre TEXT,
    release_date TEXT,
    youtube_trailer TEXT,
    runtime_minutes INTEGER,
    is_featured INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (stream_id, server_id)
);
CREATE INDEX IF NOT EXISTS idx_mv_cat ON movies(server_id, category_id);

CREATE TABLE IF NOT EXISTS series (
    series_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    category_id TEXT,
    name TEXT NOT NULL,
    cover TEXT,
    plot TEXT,
    "cast" TEXT,
    director TEXT,
    genre TEXT,
    release_date TEXT,
    rating REAL,
    rating_5based REAL,
    title TEXT,
    year TEXT,
    backdrop TEXT,
    youtube_trailer TEXT,
    runtime_minutes INTEGER,
    last_modified INTEGER,
    is_featured INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (series_id, server_id)
);
CREATE INDEX IF NOT EXISTS idx_sr_cat ON series(server_id, category_id);

CREATE TABLE IF NOT EXISTS episodes (
    ep_id INTEGER NOT NULL,
    series_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL,
    season_num INTEGER NOT NULL,
    episode_num INTEGER NOT NULL,
    title TEXT,
    container_extension TEXT,
    duration_ms INTEGER,
    intro_start_ms INTEGER,
    intro_end_ms INTEGER,
    air_date TEXT,
    PRIMARY KEY (ep_id, server_id),
    FOREIGN KEY (series_id, server_id) REFERENCES series(series_id, server_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS epg_programmes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id TEXT NOT NULL,
    start_time INTEGER NOT NULL,
    end_time INTEGER NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    category TEXT
);
CREATE INDEX IF NOT EXISTS idx_epg_on_air ON epg_programmes(channel_id, start_time DESC, title, end_time);

CREATE TABLE IF NOT EXISTS watch_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL CHECK(content_type IN ('live','movie','episode')),
    content_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL,
    position_ms INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER,
    watched_at INTEGER NOT NULL DEFAULT (unixepoch()),
    completed INTEGER NOT NULL DEFAULT 0,
    frame_key TEXT,
    UNIQUE (profile_id, content_type, content_id, server_id)
);
CREATE INDEX IF NOT EXISTS idx_wh_profile ON watch_history(profile_id, watched_at DESC);

CREATE TABLE IF NOT EXISTS profile_watchlist (
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    content_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL,
    added_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (profile_id, content_type, content_id, server_id)
);

CREATE TABLE IF NOT EXISTS content_categories (
    content_type TEXT NOT NULL CHECK(content_type IN ('live','vod','series')),
    content_id INTEGER NOT NULL,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    cat_id TEXT NOT NULL,
    PRIMARY KEY (content_type, content_id, server_id, cat_id)
);
CREATE INDEX IF NOT EXISTS idx_cc_lookup ON content_categories(server_id, content_type, cat_id);

CREATE TABLE IF NOT EXISTS sync_state (
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    sync_key TEXT NOT NULL,
    last_hash TEXT,
    last_etag TEXT,
    last_sync INTEGER,
    PRIMARY KEY (server_id, sync_key)
);

CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE VIRTUAL TABLE IF NOT EXISTS fts_content USING fts5(
    content_id UNINDEXED,
    content_type UNINDEXED,
    server_id UNINDEXED,
    name,
    title,
    plot,
    "cast",
    director,
    genre,
    year,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2'
);
