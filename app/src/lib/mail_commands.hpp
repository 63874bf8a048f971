// The page's mail commands: each reads its arguments, runs one operation of the mail service on
// the blocking pool and answers its value as JSON or its sentence. Called by the dispatcher on a
// pool thread.
#pragma once

#include "webshell/app.hpp"

namespace orlixmail {

void mail_state(webshell::Invocation& inv);
void mail_list(webshell::Invocation& inv);
void mail_message(webshell::Invocation& inv);
void mail_set_flags(webshell::Invocation& inv);
void mail_move(webshell::Invocation& inv);
void mail_snooze(webshell::Invocation& inv);
void mail_people(webshell::Invocation& inv);
void mail_update_account(webshell::Invocation& inv);
void mail_save_view(webshell::Invocation& inv);
void mail_delete_view(webshell::Invocation& inv);
void mail_add_account(webshell::Invocation& inv);
void mail_sign_in_again(webshell::Invocation& inv);
void mail_remove_account(webshell::Invocation& inv);
void mail_set_password(webshell::Invocation& inv);
void mail_dismiss_notice(webshell::Invocation& inv);
void mail_set_setting(webshell::Invocation& inv);
void mail_sync(webshell::Invocation& inv);
void mail_send(webshell::Invocation& inv);
void mail_save_draft(webshell::Invocation& inv);
void mail_keep_draft(webshell::Invocation& inv);
void mail_respond_to_invite(webshell::Invocation& inv);
// Asks where to save on the main thread (the dialog of SaveDialog when one is managed) and
// writes the file back on the pool.
void mail_save_attachment(webshell::Invocation& inv);

}  // namespace orlixmail
