# Expires vrel's old captchas and log lines every ten minutes. Where systemd runs,
# vrel-sweep.timer does it and this line does nothing.
*/10 * * * * www-data [ ! -d /run/systemd/system ] && [ -x /usr/bin/vrelctl ] && [ -e /var/lib/vrel/bugs/lastbug ] && umask 027 && /usr/bin/vrelctl sweep /var/lib/vrel
# Mails the moderators what was held and what bugs got (mail.to in /etc/vrel/settings); where
# systemd runs, vrel-notify.timer does it. Uncomment to run it from cron instead.
#* * * * * www-data [ ! -d /run/systemd/system ] && [ -x /usr/bin/vrelctl ] && [ -e /var/lib/vrel/bugs/lastbug ] && umask 027 && /usr/bin/vrelctl notify /var/lib/vrel >/dev/null
