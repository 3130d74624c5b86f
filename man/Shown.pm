# Reads what man/shown prints of a manual page, for the checks that are
# Perl (tests/check-text-copies, man/check):
#
#   use Shown;  # perl -I man
#   my @lines = Shown::lines($file);         # each [TEXT, PIECES]
#   my $source = Shown::source_at($pieces, $offset);
#
# TEXT is a line as man shows it; PIECES lists, in order, where each of its
# pieces begins in TEXT and the source line it comes from, [OFFSET, SOURCE].
# A record that is not "LINE<TAB>SOURCE<TAB>MODE<TAB>TEXT" dies, named.
package Shown;
use strict;
use warnings;

sub lines {
  my ($file) = @_;
  open my $in, "<", $file or die "$file: $!\n";
  my $printed = do { local $/; <$in> };
  my (@lines, $before);
  for my $record (split /\n/, $printed) {
    my ($number, $source, $text) = $record =~ /^([0-9]+)\t([0-9]+)\t(?:fill|nofill)\t(.*)$/
      or die "cannot read man/shown's record \"$record\"\n";
    push @lines, ["", []] if !defined $before || $number ne $before;
    $before = $number;
    push @{ $lines[-1][1] }, [length $lines[-1][0], $source];
    $lines[-1][0] .= $text;
  }
  return @lines;
}

# The source line of the piece that holds offset $at of a shown line.
sub source_at {
  my ($pieces, $at) = @_;
  my $source = $pieces->[0][1];
  for (@$pieces) { $source = $_->[1] if $_->[0] <= $at }
  return $source;
}

1;
