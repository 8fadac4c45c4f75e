"""A fake of the Dropbox API v2 (its sign-in, account and listing endpoints) and of Dropbox's
OAuth 2 endpoints, written from Dropbox's public documentation: the HTTP API's "Formats"
and "Errors" pages (RPC endpoints, "Dropbox-API-Arg", plain-text 400 replies, 409 replies
with "error_summary", rate limits with "Retry-After"), the OAuth guide (the code flow,
"token_access_type", short-lived tokens with "expires_in", the refresh grant), the
namespace guide ("Dropbox-API-Path-Root", team spaces) and the pages of the endpoints below
with their argument, result and error types; "content_hash" as the content hash page
defines it (SHA-256 of the concatenated SHA-256 digests of 4 MiB blocks, in hex).

Routes. Sign-in (oauth_fake.py with Dropbox's replies):

  GET  /oauth2/authorize    response_type=code, client_id, redirect_uri, state,
                            token_access_type (online | offline | legacy; absent: online):
                            302 to redirect_uri?code=...&state=...
  POST /oauth2/token        grant_type=authorization_code (code, redirect_uri) or
                            grant_type=refresh_token (refresh_token); client_id and
                            client_secret in the form or as HTTP Basic. A code reply:
                            {"access_token", "token_type": "bearer", "expires_in",
                            "scope", "account_id", "uid"}, and "refresh_token" only when
                            the authorisation asked token_access_type=offline; a refresh
                            reply: {"access_token", "token_type", "expires_in"}. With
                            dropbox/tokens "long_lived" the older kind: no "expires_in",
                            no "refresh_token", a token that never expires. Errors as
                            RFC 6749: 400 {"error": "invalid_grant", "error_description"}.
  POST /2/auth/token/revoke RPC without argument: the access token is dead from then on;
                            200 "null"

RPC endpoints (POST; "Authorization: Bearer <access token>"):

  /2/users/get_current_account   no argument: {"account_id", "name" {"given_name",
                                 "surname", "familiar_name", "display_name",
                                 "abbreviated_name"}, "email", "email_verified",
                                 "disabled", "country", "locale", "referral_link",
                                 "is_paired", "account_type" {".tag": "basic"},
                                 "root_info" {".tag": "user" | "team",
                                 "root_namespace_id", "home_namespace_id", and for a
                                 team "home_path"}}
  /2/users/get_space_usage       no argument: {"used", "allocation" {".tag":
                                 "individual", "allocated"} or {".tag": "team", "used",
                                 "allocated", "user_within_team_space_allocated",
                                 "user_within_team_space_limit_type" {".tag": "off"},
                                 "user_within_team_space_used_cached"}}
  /2/files/list_folder           {"path" (required; "" is the root, "/" is refused as the
                                 service refuses it), "recursive", "include_deleted",
                                 "include_media_info", "include_has_explicit_shared_members",
                                 "include_mounted_folders", "include_non_downloadable_files",
                                 "limit" (1 to 2000)}: {"entries", "cursor", "has_more"}
  /2/files/list_folder/continue  {"cursor"}: the next page of a listing, or once it is
                                 done, what changed below the folder since the cursor
                                 (files and folders as they are now, removed ones as
                                 "deleted" entries), in the order of the changes
  /2/files/list_folder/get_latest_cursor
                                 the arguments of list_folder: {"cursor"} of the present
                                 state, no entries

An argument body is a JSON object (the endpoints without argument take no body or "null");
"Content-Type" must be "application/json" (a "charset=utf-8" parameter allowed) or
"text/plain; charset=dropbox-cors-hack", and is not needed with an empty body. Entries:
file {".tag": "file", "name", "path_lower", "path_display", "id", "client_modified",
"server_modified", "rev", "size", "is_downloadable", "content_hash"}, folder {".tag":
"folder", "name", "path_lower", "path_display", "id"}, deleted {".tag": "deleted", "name",
"path_lower", "path_display"}; names compare without case, and "path_lower" is the path in
lower case; names are not Unicode-normalised. Paths are relative to the root the request
names; a listing is ordered by path, a change page by change.

"Dropbox-API-Path-Root" (JSON): {".tag": "home"} (as without the header), {".tag": "root",
"root": <id>} or {".tag": "namespace_id", "namespace_id": <id>}. For a team account whose
root differs from its home, the root namespace serves the team tree, in which the user's
home folder is at "home_path"; the home serves that folder as its root. A root id that is
not the account's root namespace: 422 {"error_summary": "invalid_root/...", "error":
{".tag": "invalid_root", "invalid_root": <root_info>}}; a namespace id the account cannot
see: 422 "no_permission/...". A header that is not such JSON: 400 plain text.

Errors (JSON bodies {"error_summary", "error"} unless plain text is said):

  400  plain text "Error in call to API function \"<route>\": <reason>": a wrong
       "Content-Type", a body that is not JSON, an argument that the endpoint does not
       define, a missing or mistyped argument, a path that does not match the path
       pattern, a cursor the fake never gave ("Invalid \"cursor\" parameter")
  401  "invalid_access_token/..." (no, unknown or revoked token),
       "expired_access_token/..." (a short-lived token past its life on the fake's clock)
  409  "path/not_found/...", "path/not_folder/...", "path/locked/..." (list_folder and
       continue on a locked path), "reset/..." (continue on a cursor that was reset)
  422  path root errors as above
  429  "too_many_requests/..." or "too_many_write_operations/..." with "Retry-After"
       (seconds) and {"reason": {".tag"}, "retry_after"} in "error"

A request that no route serves gets 404 plain text and is marked "unserved" in the log.

Controls (POST /_control/<name>, JSON bodies), besides the core's faults and request log
and the sign-in controls of oauth_fake.py (oauth/code takes "token_access_type" too):

  dropbox/reset     {"now": epoch seconds (optional)}: a fresh tree, account, space,
                    paging, locks, tokens and clock
  dropbox/clock     {"now": epoch seconds | null (the real time), "advance": seconds}: the
                    fake's time for token lives and "server_modified"; answered {"now"}
  dropbox/account   {"account_id", "email", "display_name", "team": bool,
                    "root_namespace_id", "home_namespace_id", "home_path"}: answered with
                    the account as get_current_account gives it
  dropbox/space     {"used", "allocation": "individual" | "team", "allocated"}
  dropbox/tokens    {"lifetime": seconds of a short-lived token (default 14400),
                    "long_lived": bool (the older kind from now on), "expire": true (every
                    access token given so far is past its life)}; answered with the
                    settings and "refreshes" (refresh grants served so far)
  dropbox/paging    {"page_size": n or null, "empty_pages": [k, ...]}: at most n entries a
                    page whatever "limit" asks; an empty page that still carries
                    "has_more" true is served before the k-th real page of a listing and
                    of a change pass (0: before the first)
  dropbox/lock      {"path", "locked": bool (default true)}: list_folder and continue of
                    that folder or a folder above it answer 409 path/locked/
  dropbox/reset_cursors {}: every cursor given so far answers 409 reset/
  dropbox/create    {"path" (from the team root), "type": "file" | "folder", "content"
                    (text) or "size" and "seed", "client_modified" (RFC 3339 or epoch
                    seconds)}: as another client adds an entry (missing parents are made);
                    with "count": n, n files named path + a five-digit number; answered
                    with the entry (or {"created": n})
  dropbox/edit      {"path", "content" or "size" and "seed", "client_modified"}: new
                    content, a new "rev"
  dropbox/move      {"from", "to"}: moves or renames an entry and all below it
  dropbox/delete    {"path"}: removes an entry and all below it
  dropbox/entry     {"path"}: the entry as a listing gives it (null when there is none)
  dropbox/throttle  {"reason": "too_many_requests" | "too_many_write_operations",
                    "retry_after": seconds, plus the core's matchers, "skip" and "times"}
  dropbox/fault     {"status" (default 409), "summary" (the error summary's tags, e.g.
                    "path/not_found/"), "error" (the "error" member), "text" (a plain-text
                    body instead), plus the core's matchers and "times"}

Usage: dropbox_fake.py [--client-id ID] [--client-secret SECRET]
"""
