import { Download } from 'lucide-react';
import { baseName, sizeText } from '../format';
import { useLang } from '../i18n/lang';
import type { Texts } from '../i18n/texts';
import type { DownloadItem, Run } from '../types';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader } from '../ui/Card';
import { cx } from '../ui/cx';
import { newestDownloads } from './downloads';

function finishedText(item: DownloadItem, t: Texts): string {
  if (item.state === 'waiting') return t.familyWaiting(item.member);
  if (item.state === 'done') return item.changed ? t.familyChanged : t.familyDone;
  return t.familyFailed(item.error);
}

/** The state of a download, under its file: progress while running, else a line of text. */
export function DownloadLine({ item, rate }: { item: DownloadItem; rate: number }) {
  const { t } = useLang();
  if (item.state === 'running') {
    const fraction = item.size === 0 ? 1 : Math.min(1, item.done / item.size);
    return (
      <div className="flex flex-col gap-1 pl-7">
        <div
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={item.size}
          aria-valuenow={item.done}
          className="bg-muted h-1.5 overflow-hidden rounded-full"
        >
          <div className="bg-primary h-full rounded-full" style={{ width: `${fraction * 100}%` }} />
        </div>
        <p className="text-muted-foreground text-xs">
          {sizeText(item.done, t.units)} / {sizeText(item.size, t.units)} · {sizeText(Math.round(rate), t.units)}/s
        </p>
      </div>
    );
  }
  return (
    <p className={cx('pl-7 text-xs', item.state === 'failed' ? 'text-destructive' : 'text-muted-foreground')}>
      {finishedText(item, t)}
    </p>
  );
}

export function DownloadsCard({ items, last, run }: { items: readonly DownloadItem[]; last: number; run: Run }) {
  const { t } = useLang();
  const rows = newestDownloads(items, last);
  return (
    <Card>
      <CardHeader icon={<Download />} title={t.familyDownloads} description={t.familyDownloadsHint} />
      <CardBody>
        {rows.length === 0 ? (
          <p className="text-muted-foreground text-sm">{t.familyNoDownloads}</p>
        ) : (
          <ul className="flex flex-col divide-y rounded-lg border">
            {rows.map((item) => {
              const finished = item.state === 'done' || item.state === 'failed';
              return (
                <li key={item.id} className="flex items-center gap-3 px-3 py-2">
                  <div className="min-w-0 flex-1">
                    <p className="truncate font-semibold" title={item.path}>
                      {baseName(item.path)}
                    </p>
                    <p className={cx('text-sm', item.state === 'failed' ? 'text-destructive' : 'text-muted-foreground')}>
                      {item.member} ·{' '}
                      {item.state === 'running'
                        ? `${sizeText(item.done, t.units)} / ${sizeText(item.size, t.units)}`
                        : finishedText(item, t)}
                    </p>
                  </div>
                  {item.state === 'done' && (
                    <Button size="sm" variant="secondary" onClick={() => void run('family_open', { id: item.id })}>
                      {t.familyOpen}
                    </Button>
                  )}
                  <Button size="sm" variant="destructive" onClick={() => void run('family_cancel', { id: item.id })}>
                    {finished ? t.familyClear : t.cancel}
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
      </CardBody>
    </Card>
  );
}
