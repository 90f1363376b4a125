// The personal tab: shares of this computer, their guest invitations, and the last downloads.
import { Clock, Download, File, Folder, FolderPlus, UserPlus } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { CHOOSE_FOLDER, CHOOSE_FOLDER_ARGS } from '../bridge';
import { agoText, baseName, expiryText, sizeText } from '../format';
import { useLang } from '../i18n/lang';
import type { InviteResult, Run, ShareRow, Snapshot } from '../types';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader, IconDisc } from '../ui/Card';
import { ConfirmButton } from '../ui/ConfirmButton';
import { Input, Label } from '../ui/Field';
import { Checkbox } from '../ui/Toggle';
import { LinkPanelFrame } from './LinkPanel';

const RECENT_SHOWN = 5;

export function RecentDownloads({ snapshot }: { snapshot: Snapshot }) {
  const { t, lang } = useLang();
  const entries = snapshot.recent.filter((r) => !r.family).slice(0, RECENT_SHOWN);
  if (entries.length === 0) return null;
  return (
    <Card>
      <CardHeader
        icon={<Download />}
        title={t.recentTitle}
        description={t.totalSent(snapshot.files, snapshot.files.toLocaleString(), sizeText(snapshot.bytes, t.units))}
      />
      <CardBody>
        <ul className="flex flex-col gap-1">
          {entries.map((r, i) => (
            <li key={i} className="flex items-start gap-3 rounded-lg px-2 py-1.5">
              <File className="text-muted-foreground mt-0.5 size-4.5 shrink-0" aria-hidden="true" />
              <div className="min-w-0">
                <p className="truncate font-semibold" title={r.path}>
                  {baseName(r.path)}
                </p>
                <p className="text-muted-foreground text-sm">
                  {t.recentLine(r.invite, r.share, sizeText(r.size, t.units), agoText(r.at, lang))}
                </p>
              </div>
            </li>
          ))}
        </ul>
      </CardBody>
    </Card>
  );
}

function FolderChooserCard({ run }: { run: Run }) {
  const { t } = useLang();
  const choose = async () => {
    const path = await run<string | null>(CHOOSE_FOLDER, CHOOSE_FOLDER_ARGS);
    if (typeof path === 'string') await run('add_share', { path, name: null });
  };
  return (
    <Card className="flex flex-col items-center gap-3 p-6 text-center">
      <IconDisc className="size-14 [&_svg]:size-7">
        <FolderPlus />
      </IconDisc>
      <h2 className="text-xl font-bold">{t.shareWhatTitle}</h2>
      <p className="text-muted-foreground max-w-prose">{t.shareWhatText}</p>
      <Button size="lg" onClick={() => void choose()}>
        <FolderPlus className="size-5" />
        {t.chooseFolder}
      </Button>
    </Card>
  );
}

export const EXPIRY_HOURS = ['0', '24', '168', '720'] as const;

function InviteForm({
  share,
  run,
  onCancel,
  onCreated,
}: {
  share: ShareRow;
  run: Run;
  onCancel: () => void;
  onCreated: (result: InviteResult) => void;
}) {
  const { t } = useLang();
  const [name, setName] = useState('');
  const [download, setDownload] = useState(true);
  const [hours, setHours] = useState<(typeof EXPIRY_HOURS)[number]>('0');
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const labels = { '0': t.expiryNone, '24': t.expiry24h, '168': t.expiry7d, '720': t.expiry30d };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const result = await run<InviteResult>('create_invite', {
      share: share.id,
      name,
      download,
      hours: Number(hours),
    });
    if (result) onCreated(result);
  };
  const fieldId = `name-${share.id}`;
  return (
    <form onSubmit={submit} className="flex flex-col gap-3 rounded-lg border p-4">
      <Label htmlFor={fieldId}>{t.whoFor}</Label>
      <Input
        id={fieldId}
        ref={nameRef}
        value={name}
        placeholder={t.namePlaceholder}
        onChange={(e) => setName(e.target.value)}
      />
      <Checkbox checked disabled label={t.browse} hint={t.browseHint} />
      <Checkbox checked={download} onChange={setDownload} label={t.download} hint={t.downloadHint} />
      <p className="text-muted-foreground text-sm">{t.readOnly}</p>
      <select
        aria-label={t.expiry}
        value={hours}
        onChange={(e) => setHours(e.target.value as (typeof EXPIRY_HOURS)[number])}
        className="border-input bg-background/60 focus-visible:ring-ring/40 h-10 w-fit rounded-md border px-3 outline-none focus-visible:ring-3"
      >
        {EXPIRY_HOURS.map((h) => (
          <option key={h} value={h}>
            {labels[h]}
          </option>
        ))}
      </select>
      <div className="flex gap-2">
        <Button type="submit">{t.createLink}</Button>
        <Button variant="outline" onClick={onCancel}>
          {t.cancel}
        </Button>
      </div>
    </form>
  );
}

export function ShareCard({ share, run }: { share: ShareRow; run: Run }) {
  const { t, lang } = useLang();
  const [formOpen, setFormOpen] = useState(false);
  const [result, setResult] = useState<InviteResult | null>(null);
  const stop = () =>
    share.family
      ? Promise.all(share.invites.map((invite) => run('revoke', { id: invite.id })))
      : run('remove_share', { id: share.id });
  return (
    <Card>
      <div className="flex flex-wrap items-start gap-3 p-5 pb-3">
        <IconDisc>
          <Folder />
        </IconDisc>
        {/* As in CardHeader: the buttons take a line of their own before the name gets cramped. */}
        <div className="min-w-0 flex-1 basis-48">
          <h3 className="text-lg font-bold">{share.name}</h3>
          <p className="ui-selectable text-muted-foreground truncate text-sm" title={share.path}>
            {share.path}
          </p>
        </div>
        <div className="ml-auto flex flex-wrap gap-2">
          <Button
            size="sm"
            onClick={() => {
              setResult(null);
              setFormOpen(true);
            }}
          >
            <UserPlus className="size-4" />
            {t.invite}
          </Button>
          <ConfirmButton
            size="sm"
            label={t.stopShare}
            title={t.stopShareTitle(share.name)}
            description={t.stopShareText}
            confirmLabel={t.stopShare}
            action={stop}
          />
        </div>
      </div>
      <CardBody className="flex flex-col gap-3">
        {formOpen && (
          <InviteForm
            share={share}
            run={run}
            onCancel={() => setFormOpen(false)}
            onCreated={(r) => {
              setFormOpen(false);
              setResult(r);
            }}
          />
        )}
        {result && (
          <LinkPanelFrame
            title={t.linkReady(result.name)}
            link={result.link}
            whatsapp={result.whatsapp}
            qrSvg={result.qr_svg}
            run={run}
            onClose={() => setResult(null)}
            note={t.shownOnce}
          />
        )}
        {share.invites.length === 0 ? (
          <p className="text-muted-foreground text-sm">{t.noInvites}</p>
        ) : (
          <ul className="flex flex-col divide-y rounded-lg border">
            {share.invites.map((invite) => (
              <li key={invite.id} className="flex flex-wrap items-center gap-x-3 gap-y-1 px-3 py-2">
                <span className="font-bold">{invite.name}</span>
                <Badge variant="secondary">{invite.download ? t.rightsBrowseDownload : t.rightsBrowse}</Badge>
                <span className="text-muted-foreground inline-flex items-center gap-1 text-sm">
                  <Clock className="size-3.5" aria-hidden="true" />
                  {expiryText(invite.expires_in, t, lang)}
                </span>
                <span className="ml-auto">
                  <ConfirmButton
                    size="sm"
                    label={t.revoke}
                    title={t.revokeTitle(invite.name)}
                    description={t.revokeText}
                    confirmLabel={t.revoke}
                    action={() => run('revoke', { id: invite.id })}
                  />
                </span>
              </li>
            ))}
          </ul>
        )}
      </CardBody>
    </Card>
  );
}

export function PersonalView({ snapshot, run }: { snapshot: Snapshot | null; run: Run }) {
  const shares = snapshot?.shares.filter((s) => !s.family || s.invites.length > 0) ?? [];
  return (
    <div className="flex flex-col gap-4">
      {snapshot && <RecentDownloads snapshot={snapshot} />}
      <FolderChooserCard run={run} />
      {shares.map((share) => (
        <ShareCard key={share.id} share={share} run={run} />
      ))}
    </div>
  );
}
