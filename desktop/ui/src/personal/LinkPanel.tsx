// The one-time panel that hands a new link over: copy, messaging app, QR code.
import { Check, Copy, MessageCircle } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { OPEN_URL } from '../bridge';
import { useLang } from '../i18n/lang';
import type { Run } from '../types';
import { Button } from '../ui/Button';
import { Input } from '../ui/Field';

/** The copy button: reads "Copied" once the clipboard took the text, until `resetKey` changes. */
export function CopyLinkButton({ link }: { link: string }) {
  const { t } = useLang();
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard?.writeText(link).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  };
  return (
    <Button variant="secondary" size="sm" onClick={copy}>
      {copied ? <Check className="size-4" /> : <Copy className="size-4" />}
      {copied ? t.copied : t.copyLink}
    </Button>
  );
}

export function QrBox({ svg }: { svg: string }) {
  return (
    <div
      className="qr-box w-fit rounded-md bg-white p-2"
      // The backend draws the QR code as SVG markup; it is shown as it comes.
      dangerouslySetInnerHTML={{ __html: svg }}
    />
  );
}

export function LinkField({ link, label }: { link: string; label: string }) {
  return (
    <Input
      readOnly
      value={link}
      aria-label={label}
      className="ui-selectable bg-card font-mono text-sm"
      onFocus={(e) => e.currentTarget.select()}
    />
  );
}

export function LinkPanelFrame({
  title,
  link,
  whatsapp,
  qrSvg,
  run,
  onClose,
  children,
  note,
}: {
  title: ReactNode;
  link: string;
  whatsapp: string;
  qrSvg: string;
  run: Run;
  onClose: () => void;
  children?: ReactNode;
  note: ReactNode;
}) {
  const { t } = useLang();
  return (
    <div className="bg-accent text-accent-foreground flex flex-col gap-3 rounded-lg p-4">
      <p className="font-bold">{title}</p>
      {children}
      <LinkField link={link} label={t.inviteLink} />
      <div className="flex flex-wrap gap-2">
        <CopyLinkButton key={link} link={link} />
        <Button variant="secondary" size="sm" onClick={() => void run(OPEN_URL, { url: whatsapp })}>
          <MessageCircle className="size-4" />
          {t.sendWhatsApp}
        </Button>
        <Button variant="outline" size="sm" onClick={onClose}>
          {t.close}
        </Button>
      </div>
      <QrBox svg={qrSvg} />
      <p className="text-sm opacity-80">{note}</p>
    </div>
  );
}
