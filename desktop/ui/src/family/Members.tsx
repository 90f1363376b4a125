// The members of a group, the organizer's invitations, and the family's folders.
import { Check, ChevronRight, Copy, FolderOpen, RotateCw, UserPlus, Users } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { agoText, dateTimeText, nowSecs } from '../format';
import { useLang } from '../i18n/lang';
import { useNow } from '../shell/arrivals';
import { LinkPanelFrame } from '../personal/LinkPanel';
import type { FamilyInviteResult, GroupRow, MemberRow, Run, ShareRow } from '../types';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader } from '../ui/Card';
import { ConfirmButton } from '../ui/ConfirmButton';
import { cx } from '../ui/cx';
import { Input } from '../ui/Field';
import { MyFolderList, sharesOfGroup } from './Folders';
import { EMAIL_LIMIT, NAME_LIMIT } from './Groups';

function FamilyCode({ code }: { code: string }) {
  const { t } = useLang();
  const [copied, setCopied] = useState(false);
  return (
    <div className="flex flex-wrap items-center gap-2">
      <span className="text-sm font-semibold">{t.familyCode}</span>
      <span className="ui-selectable bg-muted rounded-md px-2.5 py-1 font-mono font-bold">{code}</span>
      <Button
        variant="ghost"
        size="icon-sm"
        aria-label={copied ? t.copied : t.familyCode}
        title={copied ? t.copied : t.familyCode}
        onClick={() => navigator.clipboard?.writeText(code).then(() => setCopied(true), () => undefined)}
      >
        {copied ? <Check className="size-4" /> : <Copy className="size-4" />}
      </Button>
    </div>
  );
}

export function MemberStatus({ member }: { member: MemberRow }) {
  const { t, lang } = useLang();
  // "seen 5 min. ago" moves on with the polls.
  const seen = useNow((now) => (member.seen ? agoText(member.seen, lang, now) : ''));
  if (member.me) return <Badge variant="outline">{t.familyThisComputer}</Badge>;
  const online = member.online === true;
  return (
    <span className="text-muted-foreground inline-flex items-center gap-1.5 text-sm">
      <span className={cx('size-2 rounded-full', online ? 'bg-primary' : 'bg-gray-400')} />
      {online ? t.familyOnline : member.seen ? t.familySeen(seen) : t.familyOffline}
    </span>
  );
}

export function MemberList({
  group,
  shares,
  run,
  othersOnly,
  onOpenMember,
}: {
  group: GroupRow;
  shares: readonly ShareRow[];
  run: Run;
  othersOnly?: boolean;
  onOpenMember: (node: string) => void;
}) {
  const { t } = useLang();
  const [mineOpen, setMineOpen] = useState(false);
  const members = othersOnly ? group.members.filter((m) => !m.me) : group.members;
  return (
    <ul className="flex flex-col divide-y rounded-lg border">
      {members.map((member) => (
        <li key={member.node} className="flex flex-col gap-2 px-3 py-2.5">
          <div className="flex flex-wrap items-center gap-x-3 gap-y-1.5">
            <span className="bg-primary text-primary-foreground flex size-8 items-center justify-center rounded-full text-sm font-bold">
              {member.name.charAt(0).toUpperCase()}
            </span>
            <span>
              <span className="font-bold">{member.name}</span>
              {member.organizer && <span className="text-muted-foreground"> · {t.familyOrganizer}</span>}
            </span>
            <MemberStatus member={member} />
            <span className="ml-auto flex items-center gap-2">
              {member.me ? (
                <Button size="sm" variant="outline" aria-expanded={mineOpen} onClick={() => setMineOpen((o) => !o)}>
                  {t.familyBrowse(sharesOfGroup(shares, group.code).length)}
                  <ChevronRight className={cx('size-4 transition-transform', mineOpen && 'rotate-90')} />
                </Button>
              ) : (
                <Button size="sm" variant="outline" onClick={() => onOpenMember(member.node)}>
                  {t.familyBrowse(member.shares.length)}
                  <ChevronRight className="size-4" />
                </Button>
              )}
              {group.organizer && !member.me && !othersOnly && (
                <ConfirmButton
                  size="sm"
                  label={t.familyRemove}
                  title={t.familyRemoveTitle(member.name)}
                  description={t.familyRemoveText}
                  confirmLabel={t.familyRemove}
                  action={() => run('family_remove', { family: group.code, node: member.node })}
                />
              )}
            </span>
          </div>
          {member.me && mineOpen && <MyFolderList group={group} shares={shares} run={run} />}
        </li>
      ))}
    </ul>
  );
}

export function MembersCard({
  group,
  shares,
  run,
  onOpenMember,
}: {
  group: GroupRow;
  shares: readonly ShareRow[];
  run: Run;
  onOpenMember: (node: string) => void;
}) {
  const { t } = useLang();
  return (
    <Card>
      <CardHeader
        icon={<Users />}
        title={
          <>
            {group.name}
            <Badge variant="secondary">{t.familyCount(group.members.length)}</Badge>
          </>
        }
        description={t.familyText}
      />
      <CardBody className="flex flex-col gap-4">
        <FamilyCode code={group.code} />
        <MemberList group={group} shares={shares} run={run} onOpenMember={onOpenMember} />
      </CardBody>
      <div className="flex justify-end border-t px-5 py-3">
        {group.organizer ? (
          <ConfirmButton
            size="sm"
            label={t.familyDelete}
            title={t.familyDeleteTitle}
            description={t.familyDeleteText}
            confirmLabel={t.familyDelete}
            action={() => run('family_leave', { family: group.code })}
          />
        ) : (
          <ConfirmButton
            size="sm"
            label={t.familyLeave}
            title={t.familyLeaveTitle}
            description={t.familyLeaveText}
            confirmLabel={t.familyLeave}
            action={() => run('family_leave', { family: group.code })}
          />
        )}
      </div>
    </Card>
  );
}

export function InviteCard({ group, run }: { group: GroupRow; run: Run }) {
  const { t, lang } = useLang();
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [result, setResult] = useState<FamilyInviteResult | null>(null);
  // Drawn again at the poll that sees an invitation expire.
  useNow((now) => group.invites.filter((pending) => pending.expires <= Math.floor(now)).length);
  const now = nowSecs();
  const invite = async (args: Record<string, unknown>) => {
    const answer = await run<FamilyInviteResult>('family_invite', args);
    if (answer) setResult(answer);
    return answer;
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = email.trim();
    const answer = await invite({ family: group.code, name, email: trimmed ? trimmed : null });
    if (answer) {
      setName('');
      setEmail('');
    }
  };
  return (
    <Card>
      <CardHeader icon={<UserPlus />} title={t.familyInvite} description={t.familyInviteHint} />
      <CardBody className="flex flex-col gap-4">
        {group.invites.length > 0 && (
          <div className="flex flex-col gap-2">
            <h3 className="font-bold">{t.familyInvites}</h3>
            <ul className="flex flex-col divide-y rounded-lg border">
              {group.invites.map((pending) => {
                const expired = pending.expires <= now;
                const details = [
                  pending.email || '',
                  expired ? '' : t.familyInviteUntil(dateTimeText(pending.expires, lang)),
                ].filter(Boolean);
                return (
                  <li key={pending.name} className="flex flex-wrap items-center gap-x-3 gap-y-1.5 px-3 py-2">
                    <span className="font-bold">{pending.name}</span>
                    {expired ? (
                      <Badge variant="destructive">{t.familyInviteExpired}</Badge>
                    ) : pending.mailed ? (
                      <Badge variant="secondary" title={dateTimeText(pending.mailed, lang)}>
                        {t.familyInviteSent}
                      </Badge>
                    ) : (
                      <Badge variant="outline">{t.familyInvitePending}</Badge>
                    )}
                    {details.length > 0 && (
                      <span className="text-muted-foreground text-sm">{details.join(' · ')}</span>
                    )}
                    <span className="ml-auto flex gap-2">
                      <Button
                        size="sm"
                        variant="outline"
                        onClick={() =>
                          void invite({ family: group.code, name: pending.name, email: pending.email ?? null })
                        }
                      >
                        <RotateCw className="size-4" />
                        {t.familyResend}
                      </Button>
                      <Button
                        size="sm"
                        variant="destructive"
                        onClick={() => void run('family_cancel_invite', { family: group.code, name: pending.name })}
                      >
                        {t.familyCancelInvite}
                      </Button>
                    </span>
                  </li>
                );
              })}
            </ul>
          </div>
        )}
        <form onSubmit={submit} className="flex flex-wrap gap-2">
          <Input
            value={name}
            maxLength={NAME_LIMIT}
            placeholder={t.familyInviteName}
            aria-label={t.familyInviteName}
            className="min-w-40 flex-1"
            onChange={(e) => setName(e.target.value)}
          />
          <Input
            type="email"
            value={email}
            maxLength={EMAIL_LIMIT}
            placeholder={t.familyInviteEmail}
            aria-label={t.familyInviteEmail}
            className="min-w-48 flex-1"
            onChange={(e) => setEmail(e.target.value)}
          />
          <Button type="submit" disabled={name.trim().length === 0}>
            <UserPlus className="size-4" />
            {t.familyInviteCreate}
          </Button>
        </form>
        {result && (
          <LinkPanelFrame
            title={t.familyInviteReady(result.name)}
            link={result.link}
            whatsapp={result.whatsapp}
            qrSvg={result.qr_svg}
            run={run}
            onClose={() => setResult(null)}
            note={t.familyInviteOnce}
          >
            {result.email &&
              (result.mail_error ? (
                <p className="text-destructive ui-selectable text-sm font-semibold">{result.mail_error}</p>
              ) : (
                <p className="text-sm">{t.familyInviteMailed(result.email)}</p>
              ))}
            <p className="ui-selectable text-sm">{t.familyInviteCodes(result.family, result.invite)}</p>
          </LinkPanelFrame>
        )}
      </CardBody>
    </Card>
  );
}

export function TheirFolders({
  group,
  shares,
  run,
  onOpenMember,
}: {
  group: GroupRow;
  shares: readonly ShareRow[];
  run: Run;
  onOpenMember: (node: string) => void;
}) {
  const { t } = useLang();
  const others = group.members.some((m) => !m.me);
  return (
    <Card>
      <CardHeader icon={<FolderOpen />} title={t.familyTheirs} description={t.familyTheirsHint} />
      <CardBody>
        {others ? (
          <MemberList
            group={group}
            shares={shares}
            run={run}
            othersOnly
            onOpenMember={onOpenMember}
          />
        ) : (
          <p className="text-muted-foreground text-sm">{t.familyNobodyElse}</p>
        )}
      </CardBody>
    </Card>
  );
}
